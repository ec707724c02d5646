// One plain e-mail with an optional attachment, as the client library's ZPA_SendMail sends
// it: parameters and e-mail exporter made for the call, target set, message sent, both
// deleted again.
#pragma once

#include <cstdint>
#include <string>

// A missing server or originator comes from the configuration store (SMTPSERVER,
// EMAILORIGINATOR) or its default. Returns 0, 3 when the objects cannot be made, or the
// first failing step's status (1 for a value with a line break, 32 for the SMTP dialogue).
// `lastError`, when given, receives the exporter's last error message (empty on success).
int sendAgentMail(const char* smtpServer, const char* recipient, const char* originator, const char* subject,
                  const char* text, const char* attachmentName, const void* attachmentData,
                  int32_t attachmentLength, std::string* lastError = nullptr);
