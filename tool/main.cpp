// Entry point of the recovery-drive tool.
int main() { return 1; }
