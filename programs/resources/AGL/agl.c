/* The library of the graphics framework that the tool installs beside the application on the
 * recovery volume. The application only needs the framework to be present; the library says
 * which build it comes from. */
const char* agl_framework_version(void) { return AGL_FRAMEWORK_VERSION; }
