// The package description the installer stand-in reads in place of a Windows Installer package:
// lines of "name=value".
//
//   product=<product code>         required, in braces
//   upgrade=<upgrade code>         required, in braces
//   program=<absolute path>        the server program its service runs
//   exit=<code>                    0 (default), 1603, 3010 or 1641: the code the run ends with;
//                                  1603 installs nothing
//   fault=exposed|silent           passed to the service: listen on every address, or never
//                                  answer
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::msiexec {

struct Package {
  std::string product;
  std::string upgrade;
  std::string program;
  int exit_code = 0;
  std::string fault;
};

base::Result<Package> ParsePackage(std::string_view text);

}  // namespace velmora::msiexec
