// Settings of the mail road: ports of the SMTP and POP3 servers, the socket time limit and
// the domain the e-mail exporter names after HELO. Integer settings that are unset, 0 or
// not a number take their defaults; a port outside 1..65535 or a time limit below 1 is
// traced and replaced by its default.
#pragma once

#include <string>

constexpr int kDefaultSMTPPort = 25;
constexpr int kDefaultPOP3Port = 110;

// ZPA_SMTPPORT (default 25).
int mailSMTPPort();
// ZPA_POP3PORT (default 110).
int mailPOP3Port();
// ZPA_SOCKET_TIMEOUT, seconds (default 300): the longest wait for one send or receive.
int mailSocketTimeout();
// The host's name (gethostname), "localhost" when it has none.
std::string mailHeloDomain();
