// Base services used by every part of the system: trace, system services, exception
// frames, 32-bit aliases and resource handles, and the signal hook.
//
// This layer is linked statically into each deliverable, so every shared library keeps
// its own trace settings, alias and handle tables.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

// ---------------------------------------------------------------------------------------
// Trace
//
// Classes: 0x40 entry/exit, 0x10 state and progress, 0x04 data dump, 0x01 detail,
// 0x80 error. Each source file declares one unit and each function one entry block that
// caches the unit's flags; TRC1_Sync refreshes the cache only when the trace settings
// changed. TRC1_Printf writes unconditionally: callers test the class first (error lines
// are written without a test), so nothing is formatted while a class is off.
//
// Settings: the environment variable ZPA_TRACE holds a filter, read on first use:
//   "0xD1"                      flags for every unit
//   "zpaxparm:0x50,*:0x80"      per unit (the source file's base name), "*" for the rest
// ZPA_TRACE_FILE names a trace file opened on first use (TRC1_OpenFile opens one later).
// ---------------------------------------------------------------------------------------
enum : unsigned {
  TRC_DETAIL = 0x01,
  TRC_DUMP = 0x04,
  TRC_STATE = 0x10,
  TRC_FLOW = 0x40,
  TRC_ERROR = 0x80,
};

struct TRC1_Unit {
  const char* name;       // source file base name, e.g. "zpaxparm"
  const char* buildDate;  // __DATE__
  const char* revision;   // e.g. "1.1"
};

struct TRC1_EntryBlock {
  const TRC1_Unit* unit;
  const char* function;
  int line;
  std::atomic<unsigned> flags{0};
  std::atomic<unsigned> seen{0};  // settings generation the cached flags belong to
};

// Returns the flag byte for the block's unit, refreshing the cache when settings changed.
unsigned TRC1_Sync(TRC1_EntryBlock* block);
// kind 0: entry; 1: exit with value; 2: exit without value.
void TRC1_Event(TRC1_EntryBlock* block, int line, int kind, int32_t value = 0);
void TRC1_Printf(TRC1_EntryBlock* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TRC1_VPrintf(TRC1_EntryBlock* block, int line, const char* format, va_list args);
// Hex dump of length bytes, after a heading line.
void TRC1_Dump(TRC1_EntryBlock* block, int line, const void* data, size_t length,
               const char* heading, ...) __attribute__((format(printf, 5, 6)));

// A sink gets each trace line's text (the formatted message without decoration).
typedef void (*TRC1_StoreWrite)(void* context, const char* text, int length);
// Adds a sink under a name; returns 0, or 1 when the name is already registered.
int TRC1_RegisterStore(const char* name, int nameLength, void* context, TRC1_StoreWrite write,
                       int flags);
// Removes a sink; returns 0, or 1 when the name is unknown.
int TRC1_UnregisterStore(const char* name);
// Opens (appends to) the trace file; null or "" closes it. Returns 0 or errno.
int TRC1_OpenFile(const char* path);
// Replaces the filter (same syntax as ZPA_TRACE); every cached block refreshes.
void TRC1_SetFilter(const char* filter);

// Declares the unit of a source file.
#define TRC_UNIT(name, revision) \
  static const TRC1_Unit trc_unit_ = {name, __DATE__, revision}
// Declares the function's entry block and loads its flags into `trc_flags`.
#define TRC_ENTRY(function)                                         \
  static TRC1_EntryBlock trc_entry_{&trc_unit_, function, __LINE__}; \
  [[maybe_unused]] const unsigned trc_flags = TRC1_Sync(&trc_entry_)
#define TRC_ON(cls) ((trc_flags & (cls)) != 0)
#define TRC(cls, ...)                                             \
  do {                                                            \
    if (trc_flags & (cls)) TRC1_Printf(&trc_entry_, __LINE__, __VA_ARGS__); \
  } while (0)
// Error lines: written whatever the flags.
#define TRC_ERR(...) TRC1_Printf(&trc_entry_, __LINE__, __VA_ARGS__)
#define TRC_IN()                                                   \
  do {                                                             \
    if (trc_flags & TRC_FLOW) TRC1_Event(&trc_entry_, __LINE__, 0); \
  } while (0)
#define TRC_OUT(value)                                                       \
  do {                                                                       \
    if (trc_flags & TRC_FLOW) TRC1_Event(&trc_entry_, __LINE__, 1, (int32_t)(value)); \
  } while (0)

// ---------------------------------------------------------------------------------------
// System services
// ---------------------------------------------------------------------------------------

// The value of an environment variable, else `defaultValue` (may be null). The pointer
// belongs to the environment: copy it before a later setenv can change it.
const char* SVC1_GetEnv(const char* name, const char* defaultValue);

// Run-once word: the callback runs once per process with the first caller's argument,
// other callers wait for it; afterwards `word` is negative and callers skip the call.
struct SVC1_Once {
  std::once_flag flag;
  std::atomic<int> word{0};
};
int SVC1_InitializeOnce(SVC1_Once* once, void (*callback)(void*), void* argument,
                        const char* file, int line);

// Non-recursive lock. Results are 0 (every caller ignores them).
struct SVC1_Lock {
  std::mutex mutex;
};
int SVC1_InitializeLock(SVC1_Lock* lock);
int SVC1_DestroyLock(SVC1_Lock* lock);
int SVC1_GetLock(SVC1_Lock* lock);
int SVC1_ReleaseLock(SVC1_Lock* lock);

// Seconds since 1970 from the realtime clock; also stored with nanoseconds in `now`
// when it is given. Tests may replace the clock with SVC1_SetTimeSource.
time_t SVC1_GetTime(struct timespec* now);
typedef void (*SVC1_TimeSource)(struct timespec* now);
// Installs a clock for tests; null restores the realtime clock.
void SVC1_SetTimeSource(SVC1_TimeSource source);
void SVC1_Sleep(int seconds);
// Allocates an area of `size` bytes: returns it (also in *area) with *status 0, or null
// with *status 3.
void* SVC1_GetMem(size_t size, void** area, int* status);

// Splits a text into tokens: skips leading delimiters, the token runs to the next
// delimiter or the end of the remaining length. Returns 0 with *token / *tokenLength set
// and the cursor and remaining length advanced past the token, or 1 when no token is left.
// The caller terminates the token in place when it needs a C string.
int SVC1_Tokenize(char** cursor, int* remaining, char** token, int* tokenLength,
                  const char* delimiters);

// ---------------------------------------------------------------------------------------
// Exception frames: a frame is a try block; FRM1__Raise throws FRM1_Raised with the
// status. Every exported C function and every thread entry catches it.
// ---------------------------------------------------------------------------------------
struct FRM1_Raised {
  uint32_t status;
};
// The calling thread's frame list: the innermost status raised and caught on this thread
// (0 when none), for callers that inspect it after a frame.
struct FRM1_ThreadFrames {
  uint32_t lastStatus = 0;
  int depth = 0;
};
FRM1_ThreadFrames* FRM1_Thread();
[[noreturn]] void FRM1__Raise(FRM1_ThreadFrames* thread, uint32_t status);
void FRM1__DropFrame(FRM1_ThreadFrames* thread, const char* file, int line);

// ---------------------------------------------------------------------------------------
// Aliases: non-zero, unpredictable 32-bit names for pointers, never reused while live and
// not soon after release.
// ---------------------------------------------------------------------------------------
int ALX1_ReserveAlias(uint32_t* alias, void* object);  // 0, or 3 when no memory
int ALX1_ConvertAlias(uint32_t alias, void** object);  // 0 and the object, else 1
int ALX1_ReleaseAlias(uint32_t alias);                 // 0, or 1 when unknown

// ---------------------------------------------------------------------------------------
// Resource handles: 32-bit handles with use counts. Create holds one use; Use adds one
// (fails for an unknown or destroyed handle); Drop removes one and the last runs the
// class's destroy callback outside the table lock; Destroy forbids new uses only.
// ---------------------------------------------------------------------------------------
typedef void (*HNX1_DestroyFn)(void* object);
int HNX1_Register(uint32_t* handleClass, HNX1_DestroyFn destroy, const char* className,
                  int nameLength);
int HNX1_Create(uint32_t* handle, uint32_t handleClass, int flags, void* object);
int HNX1_Use(uint32_t handle, uint32_t handleClass, void** object);
int HNX1_Drop(uint32_t handle);
int HNX1_Destroy(uint32_t handle);

// ---------------------------------------------------------------------------------------
// Signals. Library signal 16 is the interrupt (SIGINT and SIGTERM). SGN1_BlockSignals
// blocks them in the calling thread (call it before any thread starts, so every thread
// inherits the mask); SGN1_Signal registers a handler that runs on a dedicated sigwait
// thread, never inside an asynchronous signal handler. A null handler unregisters.
// ---------------------------------------------------------------------------------------
enum { SGN1_INTERRUPT = 16 };
typedef void (*SGN1_Handler)(int signal);
void SGN1_BlockSignals();
int SGN1_Signal(int signal, SGN1_Handler handler);
