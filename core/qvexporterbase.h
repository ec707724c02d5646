// QVExporterBase: virtual root of every source, exporter, schema, configuration and
// database class. It owns the object's lock and the last-error record; setError is the
// one place where a failure is recorded, traced and reported to the event log.
#pragma once

#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core/qvlock.h"
#include "core/qvstatus.h"
#include "core/zpamem.h"

// What a failure carries beyond its status and message.
struct QVFailureDetail {
  int nativeError = 0;            // errno, the driver's native code, the runtime's status...
  const char* apiName = nullptr;  // the call that failed (a string literal)
  int severity = QVX_SeverityError;
  int reason = 0;
};

// printf-style text for failure messages and traces.
std::string qvFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

class QVExporterBase : public virtual QVMemoryObject {
 public:
  QVExporterBase();
  virtual ~QVExporterBase();
  QVExporterBase(const QVExporterBase&) = delete;
  QVExporterBase& operator=(const QVExporterBase&) = delete;

  // Records and reports one failure and returns `code`. `file`, `function` and `apiName`
  // are stored without copying: pass string literals. The message is copied; without a
  // message the previous one is kept. Reporters on several threads may call it at once:
  // the record has a small lock of its own (not `lock`, which the caller may hold).
  int setError(int code, int status, const char* file, const char* function, int line, int nativeError,
               int reason, const char* message, const char* apiName);
  // The way to record a failure: the call site (file, line, function) is the caller's.
  // Returns `code`, so that `return fail(QVX_HistoryIOError, qvFormat(...), {.nativeError = errno});`
  // records and reports in one statement.
  int fail(int code, std::string_view message, QVFailureDetail detail = {},
           std::source_location where = std::source_location::current());
  // Copies the record out (any pointer may be null). The texts stay owned by the object
  // and are valid until the next setError that carries a message (which may itself be
  // given the message handed out here).
  void getLastError(int* code, int* status, int* nativeError, int* reason, const char** file,
                    const char** function, int* line, const char** apiName, const char** message) const;
  int showError();
  int setStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static const char* translateErrorCode(unsigned code);
  // The 16-digit history timestamp of `when` (local time), written without a terminator.
  static void genTimestamp2(time_t when, char out[16]);
  // The history timestamp of now plus the offsets (each may be negative).
  static void genTimestamp(int days, int hours, int minutes, int seconds, char out[16]);
  // From the last position (length 0: strlen) down to position 1, NULs are passed over and
  // blanks become NUL; position 0 is never examined. Returns the kept length (0 for "",
  // and 0 with nothing touched for a negative length or a null text).
  static int trimTrailingBlanks(char* text, short length);

  int lastCode() const;

 protected:
  // The object's lock; setError does not take it. Mutable: const readers of shared state
  // take it too.
  mutable QVLock lock;

 private:
  mutable std::mutex errorMutex_;  // guards the error record against concurrent reporters
  int code_ = 0;
  int status_ = 1;
  int nativeError_ = 0;
  int reason_ = 0;
  const char* file_ = nullptr;
  const char* function_ = nullptr;
  int line_ = 0;
  const char* apiName_ = nullptr;
  char* message_ = nullptr;
};

// Converts the text to upper case in place (ASCII); null gives null.
char* upperCase(char* text);
