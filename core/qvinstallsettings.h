// Settings of the installation: NAME=value lines of the settings file "zpa.conf".
// The environment variable ZPA_<NAME> overrides a line. The file is the one named by
// ZPA_SETTINGS_FILE, else "../etc/zpa.conf" beside the directory of the loaded library
// or program. Lines starting with "#" (after blanks) are comments; the first line of a
// name wins and its value is everything after the first "=" (a trailing CR dropped).
// A missing file or name gives "". Values may be secrets: never trace them.
#pragma once

#include <string>

std::string installationSetting(const char* name);
// The settings file this process reads (empty when none was found).
std::string installationSettingsFile();
