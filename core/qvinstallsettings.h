// Settings of the installation: NAME=value lines of the settings file "zpa.conf".
// The environment variable ZPA_<NAME> overrides a line. The file is the one named by
// ZPA_SETTINGS_FILE, else "../etc/zpa.conf" beside the directory of the loaded library
// or program. Lines starting with "#" (after blanks) are comments; the first line of a
// name wins and its value is everything after the first "=" (a trailing CR dropped).
// A missing file or name gives "".
//
// The file may hold secrets (DEFAULT_PASSWORD): it is read through wiped memory, and a
// secret is taken from it only when no one but its owner may read or change it (mode
// 0600 or stricter), as it is installed.
#pragma once

#include <string>

#include "core/qvsecret.h"

// A setting that is no secret.
std::string installationSetting(const char* name);

enum class QVSettingStatus {
  Found,    // from the environment, or from a private settings file
  Absent,   // neither sets it
  Refused,  // only a settings file that others may read or change has it (traced)
};
// A setting that is a secret, into `value` (empty unless Found).
QVSettingStatus installationSecret(const char* name, QVSecret& value);

// The settings file this process reads (empty when none was found).
std::string installationSettingsFile();
