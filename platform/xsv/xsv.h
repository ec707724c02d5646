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
// changed, so a trace point whose class is off costs an inline test and no call. TRC1_Printf writes
// unconditionally: callers test the class first (error lines are written without a test), so nothing is
// formatted while a class is off.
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

// The generation of the trace settings (never 0); a block whose `seen` equals it holds
// current flags. One per deliverable, like the rest of this layer.
extern std::atomic<unsigned> TRC1_Generation __attribute__((visibility("hidden")));
// Refreshes the block's cached flags from the settings and returns them.
unsigned TRC1_SyncSlow(TRC1_EntryBlock* block);
// Returns the flag byte for the block's unit. Inline: while the settings stay as they are
// (every function entry, many per row) it costs two loads and a compare, no call.
inline unsigned TRC1_Sync(TRC1_EntryBlock* block) {
  const unsigned gen = TRC1_Generation.load(std::memory_order_acquire);
  if (block->seen.load(std::memory_order_acquire) == gen) return block->flags.load(std::memory_order_relaxed);
  return TRC1_SyncSlow(block);
}
// kind 0: entry; 1: exit with value; 2: exit without value.
void TRC1_Event(TRC1_EntryBlock* block, int line, int kind, int32_t value = 0);
void TRC1_Printf(TRC1_EntryBlock* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TRC1_VPrintf(TRC1_EntryBlock* block, int line, const char* format, va_list args);
// Hex dump of length bytes, after a heading line.
void TRC1_Dump(TRC1_EntryBlock* block, int line, const void* data, size_t length, const char* heading, ...)
    __attribute__((format(printf, 5, 6)));

// A sink gets each trace line's text (the formatted message without decoration, no
// newline, not NUL-terminated). Sinks run one line at a time under the trace lock: a
// line traced from inside a sink (by it or anything it calls) is dropped, and the
// settings calls below fail there (1, EDEADLK, or nothing done) instead of deadlocking.
typedef void (*TRC1_StoreWrite)(void* context, const char* text, int length);
// Adds a sink under a name; returns 0, or 1 when the name is already registered.
int TRC1_RegisterStore(const char* name, int nameLength, void* context, TRC1_StoreWrite write, int flags);
// Removes a sink; returns 0, or 1 when the name is unknown.
int TRC1_UnregisterStore(const char* name);
// Opens (appends to) the trace file; null or "" closes it. Returns 0 or errno. Each line
// goes to the file as "date time.ms [thread id] unit:function:line text" in one write.
int TRC1_OpenFile(const char* path);
// Replaces the filter (same syntax as ZPA_TRACE); every cached block refreshes.
void TRC1_SetFilter(const char* filter);

// Declares the unit of a source file.
#define TRC_UNIT(name, revision) \
  [[maybe_unused]] static const TRC1_Unit trc_unit_ = {name, __DATE__, revision}
// Declares the function's entry block and loads its flags into `trc_flags`.
#define TRC_ENTRY(function)                                          \
  static TRC1_EntryBlock trc_entry_{&trc_unit_, function, __LINE__}; \
  [[maybe_unused]] const unsigned trc_flags = TRC1_Sync(&trc_entry_)
#define TRC_ON(cls) ((trc_flags & (cls)) != 0)
#define TRC(cls, ...)                                                       \
  do {                                                                      \
    if (trc_flags & (cls)) TRC1_Printf(&trc_entry_, __LINE__, __VA_ARGS__); \
  } while (0)
// Error lines: written whatever the flags.
#define TRC_ERR(...) TRC1_Printf(&trc_entry_, __LINE__, __VA_ARGS__)
#define TRC_IN()                                                    \
  do {                                                              \
    if (trc_flags & TRC_FLOW) TRC1_Event(&trc_entry_, __LINE__, 0); \
  } while (0)
#define TRC_OUT(value)                                                                \
  do {                                                                                \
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
// The callback must not use the same word again (it would wait for itself); when it
// throws, the exception reaches its caller and the word stays unspent. Returns 0, or 1
// for a null word or callback.
struct SVC1_Once {
  std::once_flag flag;
  std::atomic<int> word{0};
};
int SVC1_InitializeOnce(SVC1_Once* once, void (*callback)(void*), void* argument, const char* file, int line);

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

// Splits a text into tokens, like strtok over a length-bounded text: skips leading
// delimiters, the token runs to the next delimiter, the end of the remaining length or a
// NUL. Returns 0 with *token / *tokenLength set and the cursor and remaining length
// advanced past the token and the one delimiter that ended it, so the caller may
// terminate the token in place (token[tokenLength] = 0) without harming the next call.
// Returns 1 when no token is left (cursor at the end, remaining 0, token null, length 0)
// or when an argument is null. A negative remaining length counts as 0; null delimiters
// mean blanks, tabs, CR and LF. The text is never read beyond the remaining length.
int SVC1_Tokenize(char** cursor, int* remaining, char** token, int* tokenLength, const char* delimiters);

// ---------------------------------------------------------------------------------------
// Exception frames: a frame is a try block; FRM1__Raise throws FRM1_Raised with the
// status. Every exported C function and every thread entry catches it. Frames never use
// setjmp/longjmp, so destructors of the frames in between always run.
// ---------------------------------------------------------------------------------------
struct FRM1_Raised {
  uint32_t status;
};
// The calling thread's frame list: the innermost status raised on this thread (0 when
// none), for callers that inspect it after a frame, and the number of open frames.
struct FRM1_ThreadFrames {
  uint32_t lastStatus = 0;
  int depth = 0;
};
// The calling thread's frames (never null; each thread has its own).
FRM1_ThreadFrames* FRM1_Thread();
// Records the status as the thread's last one and throws FRM1_Raised{status}. A null
// thread means the calling thread.
[[noreturn]] void FRM1__Raise(FRM1_ThreadFrames* thread, uint32_t status);
// Opens a frame (one level deeper); FRM1__DropFrame closes the innermost one.
void FRM1__PushFrame(FRM1_ThreadFrames* thread, const char* file, int line);
void FRM1__DropFrame(FRM1_ThreadFrames* thread, const char* file, int line);

// A frame for the life of a scope.
class FRM1_Frame {
 public:
  FRM1_Frame(const char* file, int line) : thread_(FRM1_Thread()), file_(file), line_(line) {
    FRM1__PushFrame(thread_, file_, line_);
  }
  ~FRM1_Frame() { FRM1__DropFrame(thread_, file_, line_); }
  FRM1_Frame(const FRM1_Frame&) = delete;
  FRM1_Frame& operator=(const FRM1_Frame&) = delete;

 private:
  FRM1_ThreadFrames* thread_;
  const char* file_;
  int line_;
};

// Runs `body` inside a frame: returns 0 when it ends normally, else the raised status.
// Other exceptions pass through.
template <class Body>
uint32_t FRM1_Try(Body&& body) {
  FRM1_Frame frame(__FILE__, __LINE__);
  try {
    body();
  } catch (const FRM1_Raised& raised) {
    return raised.status;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Aliases: non-zero, unpredictable 32-bit names for pointers (pointers do not fit in 32
// bits here, and aliases cross the network). A live alias is never handed out twice, and
// a released one is not handed out again before ALX1_REUSE_WINDOW further releases.
// ---------------------------------------------------------------------------------------
enum : unsigned { ALX1_REUSE_WINDOW = 16384 };
// 0 and a new alias for `object` (which may be null); 1 when `alias` is null; 3 when no
// memory or no free value is left.
int ALX1_ReserveAlias(uint32_t* alias, void* object);
int ALX1_ConvertAlias(uint32_t alias, void** object);  // 0 and the object, else 1
int ALX1_ReleaseAlias(uint32_t alias);                 // 0, or 1 when unknown

// ---------------------------------------------------------------------------------------
// Resource handles: 32-bit handles with use counts. Create holds one use; Use adds one
// (fails for an unknown or destroyed handle, or one of another class); Drop removes one
// and the last runs the class's destroy callback with the object, outside the table lock,
// so the callback may call HNX1 functions itself; Destroy forbids new uses only (the
// caller still drops its own use). Handles are non-zero and unpredictable; a live handle
// is never handed out twice, a dropped one not before HNX1_REUSE_WINDOW further drops.
// Classes are small numbers from 1 and live for the whole process.
//
// Results: 0; 1 for an unknown class or handle, a destroyed handle, a wrong class or a
// null out argument; 3 when no memory or no free value is left.
// ---------------------------------------------------------------------------------------
enum : unsigned { HNX1_REUSE_WINDOW = 16384 };
typedef void (*HNX1_DestroyFn)(void* object);
// A negative name length means a NUL-terminated name. The callback may be null.
int HNX1_Register(uint32_t* handleClass, HNX1_DestroyFn destroy, const char* className, int nameLength);
int HNX1_Create(uint32_t* handle, uint32_t handleClass, int flags, void* object);
int HNX1_Use(uint32_t handle, uint32_t handleClass, void** object);
int HNX1_Drop(uint32_t handle);
int HNX1_Destroy(uint32_t handle);

// ---------------------------------------------------------------------------------------
// Signals. Library signal 16 is the interrupt: SIGINT, SIGTERM and SIGHUP.
//
// No work is done inside an asynchronous signal handler. SGN1_BlockSignals blocks
// SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread; callers MUST call it
// before they create any thread, so that every thread inherits the mask and only the
// library's sigwait thread receives these signals (a thread created earlier would still
// take them the default way and end the process).
//
// One sigwait thread, started by the first SGN1_Signal or SGN1_StartSignalThread, takes
// the five signals one at a time:
//   - with a hook set (SGN1_SetSignalHook), every one goes to the hook;
//   - else SIGINT, SIGTERM and SIGHUP run the interrupt handler of SGN1_Signal with 16;
//     without one the signal takes its original action (the process ends as it would
//     have without the block, or the signal is ignored if it was ignored at start-up);
//   - else SIGUSR1 and SIGUSR2 are ignored.
// Handlers and the hook run on the sigwait thread, one at a time, and may take locks or
// call anything. Signals must be sent to the process (kill(getpid(), ...)), not to one
// thread: raise() in a thread that blocks the signal leaves it pending on that thread.
// The thread is detached and touches only state that is never freed, so it is safe at
// process exit.
// ---------------------------------------------------------------------------------------
enum { SGN1_INTERRUPT = 16 };
typedef void (*SGN1_Handler)(int signal);
void SGN1_BlockSignals();
// Registers the interrupt handler (signal must be 16; it is called with 16); a null
// handler unregisters. Also blocks the signals in the calling thread and starts the
// sigwait thread. Returns 0, 1 for another signal number, or the error of the thread
// creation.
int SGN1_Signal(int signal, SGN1_Handler handler);
// Starts the sigwait thread without a handler, so that the interrupt signals end the
// process until a handler is registered. Returns 0 or the error of the thread creation.
int SGN1_StartSignalThread();
// Sends every one of the five signals (with its POSIX number) to `hook` instead of the
// rules above; null removes the hook. For the service shim, which maps them to service
// controls. Returns 0 or the error of the thread creation.
int SGN1_SetSignalHook(SGN1_Handler hook);
