// Exporter base: error record, error-code names, history timestamps and text helpers.
#include "core/qvexporterbase.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/qveventlog.h"
#include "platform/xsv/xsv.h"

// Keeps the last failure of an object and spreads each new one to the trace and the event log,
// with helpers for status text, timestamps and blank trimming beside it. fail gathers the call
// site and passes everything to setError, which swaps the record under errorMutex_ and reports
// after releasing it. getLastError, lastCode and showError read the record under the same mutex.
// The message is the one text the object owns; the file, function and API names are borrowed
// pointers.
TRC_UNIT("qvexporterbase", "1.1");

namespace {
// Indexed directly by status code, so the order must match the numeric codes. The assertion below
// catches a wrong count, not two swapped names.
const char* const kErrorNames[] = {
    "QVX_Success",
    "QVX_InvalidParameter",
    "QVX_InvalidOutputFormat",
    "QVX_NoMemory",
    "QVX_InternalError",
    "QVX_LogonFailed",
    "QVX_InvalidUserid",
    "QVX_InvalidPassword",
    "QVX_ConnectionFailed",
    "QVX_TargetTypeUndetectable",
    "QVX_EmailSendFailed",
    "QVX_InvalidRecipType",
    "QVX_SMTPError",
    "QVX_OLEInitializationFailed",
    "QVX_InvalidInitCall",
    "QVX_SessionStartupFailed",
    "QVX_TZKConnectFailed",
    "QVX_DSError",
    "QVX_EndOfData",
    "QVX_InvalidDataType",
    "QVX_ODBCError",
    "QVX_TableNotFound",
    "QVX_ParmDataLengthError",
    "QVX_InvalidParameterFormat",
    "QVX_InvalidExportType",
    "QVX_MetafileFormatError",
    "QVX_MetafileNotfound",
    "QVX_MetafileIOError",
    "QVX_MetafileCloseError",
    "QVX_HistoryIOError",
    "QVX_HistoryFileNotfound",
    "QVX_HistoryCloseError",
    "QVX_SocketIOError",
    "QVX_GetHostnameError",
    "QVX_SMTPConnectError",
    "QVX_GetHostByNameError",
    "QVX_GetServByNameError",
    "QVX_SocketError",
    "QVX_SocketServerResponseError",
    "QVX_ColumnsNotBound",
    "QVX_ColumnsAlreadyBound",
    "QVX_NotExporterMessage",
    "QVX_InvalidSocketBufferLength",
    "QVX_SocketBufferOverflow",
    "QVX_MessageParseError",
    "QVX_SchemaFormatError",
    "QVX_OLEError",
    "QVX_RequestRouted",
    "QVX_NoListenTask",
    "QVX_RPCError",
    "QVX_SpreadsheetNotFound",
    "QVX_IncompatibleSpreadsheet",
    "QVX_NoObjectResolution",
    "QVX_ServerDied",
    "QVX_HSDLoadError",
    "QVX_HSDNotAvailable",
    "QVX_RPCRequestHandleError",
    "QVX_PropertyNotFound",
    "QVX_NoProperties",
};
constexpr unsigned kNamedCodes = sizeof kErrorNames / sizeof kErrorNames[0];
static_assert(kNamedCodes == 59, "codes 0 to 58 have names");
}  // namespace

QVExporterBase::QVExporterBase() = default;

// Only the message was allocated by this object; the other texts in the record must not be freed.
QVExporterBase::~QVExporterBase() {
  if (message_) QVFree(message_);
}

int QVExporterBase::setError(int code, int status, const char* file, const char* function, int line,
                             int nativeError, int reason, const char* message, const char* apiName) {
  TRC_ENTRY("setError");
  char summary[64];
  // The previous message is freed only after the fan-out below: `message` may be the
  // text this object handed out (getLastError). A failed copy keeps the previous one.
  char* copy = message ? QVStrdup(message, this, __FILE__, __LINE__) : nullptr;
  char* previous = nullptr;
  {
    // The fields change together, so a reader never sees the code of one failure with the line of
    // another. Concurrent callers each take a different previous message out of the record, so
    // each is freed once. Without a new copy, the old message stays beside the new codes.
    std::lock_guard<std::mutex> guard(errorMutex_);
    code_ = code;
    status_ = status;
    nativeError_ = nativeError;
    reason_ = reason;
    file_ = file;
    function_ = function;
    line_ = line;
    apiName_ = apiName;
    if (copy) {
      previous = message_;
      message_ = copy;
    }
  }
  // The native error appears in decimal and hex: code 29, status 8, native error 28 and reason 0
  // give "29/8/28(0000001C)/0". A long API name is cut to fit the 64 bytes.
  if (apiName)
    std::snprintf(summary, sizeof summary, "%d/%d/%d(%08X)/%d executing %s", code, status, nativeError,
                  static_cast<unsigned>(nativeError), reason, apiName);
  else
    std::snprintf(summary, sizeof summary, "%d/%d/%d(%08X)/%d", code, status, nativeError,
                  static_cast<unsigned>(nativeError), reason);
  TRC_ERR("Error %s", summary);
  // The source location goes out as an event of its own, ahead of the failure event. The results
  // of both reports are ignored, so an event-log problem does not change the returned code.
  if (file) {
    char lineText[16];
    std::snprintf(lineText, sizeof lineText, "%d", line);
    const char* strings[3] = {file, lineText, function ? function : ""};
    reportToEventLog(EVENT_ErrorSource, EVENT_TypeDetail, 3, strings);
  }
  if (message) {
    TRC_ERR("Error \"%s\"", message);
    const char* strings[2] = {summary, message};
    reportToEventLog(EVENT_ErrorMessage, EVENT_TypeFailure, 2, strings);
  } else {
    const char* strings[1] = {summary};
    reportToEventLog(EVENT_ErrorSummary, EVENT_TypeFailure, 1, strings);
  }
  if (previous) QVFree(previous);
  return code;
}

int QVExporterBase::fail(int code, std::string_view message, QVFailureDetail detail,
                         std::source_location where) {
  // A string_view need not end in a NUL, so it is copied to get a C string. An empty message is
  // passed as null, which makes setError keep the previous message.
  const std::string text(message);
  return setError(code, detail.severity, where.file_name(), where.function_name(),
                  static_cast<int>(where.line()), detail.nativeError, detail.reason,
                  text.empty() ? nullptr : text.c_str(), detail.apiName);
}

std::string qvFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up args, so the second pass needs its own copy, taken before the first
  // call.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    // The size passed includes the terminator, which lands on the string's own closing NUL. A
    // formatting error or an empty result skips this step and returns "".
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

void QVExporterBase::getLastError(int* code, int* status, int* nativeError, int* reason, const char** file,
                                  const char** function, int* line, const char** apiName,
                                  const char** message) const {
  // The lock covers copying the pointers, not the caller's later use of the message text.
  std::lock_guard<std::mutex> guard(errorMutex_);
  if (code) *code = code_;
  if (status) *status = status_;
  if (nativeError) *nativeError = nativeError_;
  if (reason) *reason = reason_;
  if (file) *file = file_;
  if (function) *function = function_;
  if (line) *line = line_;
  if (apiName) *apiName = apiName_;
  if (message) *message = message_;
}

int QVExporterBase::lastCode() const {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return code_;
}

int QVExporterBase::showError() {
  // Held while printing, so that a concurrent setError cannot replace and free message_ in the
  // middle. Calling lastCode or getLastError from here would lock the same non-recursive mutex
  // again.
  std::lock_guard<std::mutex> guard(errorMutex_);
  if (code_ == 0) return QVX_Success;
  std::printf("QVExporter Error:\n");
  std::printf("Exporter error = %d (%s)\n", code_, translateErrorCode(static_cast<unsigned>(code_)));
  std::printf("Native error/reason = %d/%d\n", nativeError_, reason_);
  if (file_ && line_ != 0) std::printf("Error reported by %s at %d\n", file_, line_);
  if (apiName_) std::printf("Associated API was %s\n", apiName_);
  if (message_) std::printf("Native Error Msg - \"%s\"\n", message_);
  return QVX_Success;
}

int QVExporterBase::setStatus(const char* format, ...) {
  TRC_ENTRY("setStatus");
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text is printed as it is, with no newline added, and a percent sign produced by the
  // formatting is not interpreted again. Text beyond 255 characters is cut.
  std::fputs(text, stdout);
  TRC(TRC_STATE, "%s", text);
  return QVX_Success;
}

const char* QVExporterBase::translateErrorCode(unsigned code) {
  return code < kNamedCodes ? kErrorNames[code] : "??";
}

void QVExporterBase::genTimestamp2(time_t when, char out[16]) {
  TRC_ENTRY("genTimestamp2");
  struct tm t;
  // A time that cannot be converted yields the fixed text 0000100000000000 instead of
  // indeterminate fields.
  if (!localtime_r(&when, &t)) std::memset(&t, 0, sizeof t);
  char text[32];
  // The year is counted from 1900 in three digits, and the last three digits are constant zeros. 7
  // March 2025, 14:05:09 has tm_year 125 and gives 1250307140509000. The fixed widths make
  // timestamps compare in time order as plain text from 1900 to 2899.
  std::snprintf(text, sizeof text, "%03d%02d%02d%02d%02d%02d000", t.tm_year % 1000, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // Exactly 16 bytes are copied, so readers of out must supply the length, as the trace below
  // does.
  std::memcpy(out, text, 16);
  TRC(TRC_DETAIL, "Returning new timestamp of %.*s", 16, out);
}

void QVExporterBase::genTimestamp(int days, int hours, int minutes, int seconds, char out[16]) {
  time_t now = SVC1_GetTime(nullptr);
  // Widened before multiplying, since 30000 days are 2592000000 seconds, more than a 32-bit int
  // holds. The offset is elapsed seconds, so across a daylight-saving change the local hour
  // shifts.
  long long offset = static_cast<long long>(days) * 86400 + static_cast<long long>(hours) * 3600 +
                     static_cast<long long>(minutes) * 60 + seconds;
  genTimestamp2(static_cast<time_t>(now + offset), out);
}

int QVExporterBase::trimTrailingBlanks(char* text, short length) {
  if (!text) return 0;
  int len = length == 0 ? static_cast<int>(std::strlen(text)) : length;
  if (len <= 0) return 0;
  int i = len - 1;
  // With "AB" and two blanks, positions 3 and 2 become NUL, B stops the loop and the result is 2.
  // A text of blanks only keeps its first one and returns 1.
  while (i >= 1) {
    if (text[i] == '\0') {
      --i;
      continue;
    }
    if (text[i] != ' ') break;
    text[i] = '\0';
    --i;
  }
  return i + 1;
}

char* upperCase(char* text) {
  if (!text) return nullptr;
  // Works on bytes and ignores the locale, so bytes outside a to z, including those of multi-byte
  // characters, stay as they are.
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}
