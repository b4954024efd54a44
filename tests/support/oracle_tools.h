// What the independent tools say about a volume or a device: blkid's probe values, 7zz's listing,
// sha256sum's digest of every byte.
#pragma once

#include <map>
#include <string>

namespace qmtest {

// blkid's low-level probe of PATH: TYPE, LABEL and UUID as they are (a tag blkid does not
// report is missing).
std::map<std::string, std::string> blkid_probe(const std::string& path);

// 7zz's view of a file-system image or device.
struct SevenZipListing {
  int status = -1;
  std::string output;                           // standard output and error together
  std::map<std::string, std::string> archive;   // the archive's own properties ("Free Space", ...)
  // Every item: path without its first component (the volume's root folder, whose name is the
  // volume's) -> "dir" for folders, else the size.
  std::map<std::string, std::string> tree;
  std::string root_name;                        // that first component
  bool headers_error() const { return output.find("Headers Error") != std::string::npos; }
};
SevenZipListing sevenzip_list(const std::string& path);

// sha256sum's digest of every byte of PATH (a device or a file), in hex; fails the test and
// answers "" when it cannot read it.
std::string sha256_of(const std::string& path);

}  // namespace qmtest
