// Settings of the mail road.
#include "engine/mailsettings.h"

#include <unistd.h>

#include "core/qvglobalparms.h"
#include "engine/exportersocket.h"
#include "platform/xsv/xsv.h"

// Each call looks its setting up again and keeps nothing, and a value that cannot be used is
// replaced by a default instead of being reported to the caller.
TRC_UNIT("mailsettings", "1.1");

namespace {
int portSetting(const char* name, int defaultPort) {
  TRC_ENTRY("portSetting");
  int32_t port = QVGlobalParameters::getEnvInteger(name, defaultPort);
  if (port < 1 || port > 65535) {
    TRC(TRC_STATE, "Setting %s of %d is not a port; using %d", name, port, defaultPort);
    return defaultPort;
  }
  return port;
}
}  // namespace

int mailSMTPPort() {
  return portSetting("ZPA_SMTPPORT", kDefaultSMTPPort);
}

int mailPOP3Port() {
  return portSetting("ZPA_POP3PORT", kDefaultPOP3Port);
}

int mailSocketTimeout() {
  return positiveSetting(
      QVGlobalParameters::getEnvInteger("ZPA_SOCKET_TIMEOUT", QVExporterSocket::kDefaultTimeout),
      QVExporterSocket::kDefaultTimeout, "ZPA_SOCKET_TIMEOUT");
}

// A blank, a control byte or a byte from 127 up rejects the whole name, because a CR or LF in it
// would end the HELO line early.
std::string mailHeloDomain() {
  char name[256] = {};
  // The zeroed array and the length one short of it keep a NUL at the end even when the name is
  // cut to fit.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string domain = name;
  // Only a plain host name goes after HELO.
  for (char c : domain)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) return "localhost";
  return domain;
}
