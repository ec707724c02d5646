// RPC runtime and location broker: the C interface of libxqr.so.
//
// One copy of this library is loaded per process; every product library and agent in the
// process shares its interface registry and listener. Every call ends with an out-argument
// `status` (0 = success). Addresses are opaque (at most 104 bytes) with a length; their text
// form is "family:host[port]", e.g. "ip:192.0.2.7[34543]". Only family 2 "ip" (TCP over
// IPv4) is valid; "ip.pipe" (34) is recognised by name and refused.
//
// Settings (environment of the process):
//   XQR_LISTEN_HOST      address the listening sockets bind to (default: every address)
//   XQR_HOST             address advertised for the listening sockets (default: the host's
//                        first non-loopback IPv4 address, else 127.0.0.1)
//   XQR_CONNECT_TIMEOUT  seconds a client waits for a connection (default 10)
//   XQR_CALL_TIMEOUT     seconds a client waits for a reply (default 60)
//   XQR_READ_TIMEOUT     seconds a connection has, from its accept or, when kept, from the
//                        end of its last reply, to deliver its whole request (default 30)
//   XQR_IDLE_TIMEOUT     seconds a client keeps an idle connection open for further calls
//                        (default 15; never longer than three quarters of the server's read
//                        time); 0: a new connection for every call
//   XQR_MAX_CONN_PER_HOST  connections one peer host may hold open at once (default 16)
//   XQR_MAX_BODY         largest request or reply body in bytes (default 1 MiB)
//   XQR_GLB_ADDR         location broker daemon, "ip:host[port]" (default ip:127.0.0.1[34544]);
//                        the daemon listens there (by default on loopback only)
//   XQR_GLB_TRUST_LOOPBACK  "0": the daemon takes changes from its own host only for entries
//                        that carry its own address (default: loopback callers may change any)
//   XQR_GLB_HOST_QUOTA   entries one registering host may hold in the daemon (default 16)
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XQR_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------
// Status values
// ---------------------------------------------------------------------------------------
enum {
  XQR_S_OK = 0,
  XQR_S_BOUNDS = 0x1C000007,          // a body does not fit its layout (marshalling fault)
  XQR_S_COMM_FAILURE = 0x1C010001,    // connection refused or host unreachable
  XQR_S_OP_RANGE = 0x1C010002,        // the server's interface lacks the operation number
  XQR_S_UNKNOWN_IF = 0x1C010003,      // the server has no such interface and version
  XQR_S_PROTOCOL = 0x1C010004,        // short read, bad packet or mismatched reply
  XQR_S_SERVER_FAULT = 0x1C010005,    // the manager failed without a status of its own
  XQR_S_TIMEOUT = 0x1C010006,         // no connection or no reply in time
  XQR_S_TOO_LONG = 0x1C010007,        // body larger than the runtime accepts
  XQR_S_NO_MEMORY = 0x1C010008,       // memory for the call could not be had
  XQR_S_BUSY = 0x1C010009,            // every call slot and queue place is taken
  XQR_S_INVALID_HANDLE = 0x1C01000A,  // not a binding or call handle of this runtime
  XQR_S_INVALID_ARG = 0x1C01000B,     // a missing or malformed argument
  XQR_S_NOT_LISTENING = 0x1C01000C,   // rpc__shutdown without a running listener
  XQR_S_ALREADY_LISTENING = 0x1C01000D,
  XQR_S_BAD_FAMILY = 0x1C020001,      // family unknown or not valid
  XQR_S_BAD_NAME = 0x1C020002,        // address text malformed
  XQR_S_HOST_UNKNOWN = 0x1C020003,    // host name does not resolve to IPv4
  XQR_S_BUFFER_SMALL = 0x1C020004,    // caller's buffer too small
  XQR_S_CANT_LISTEN = 0x1C020005,     // socket, bind or listen failed (e.g. port taken)
  XQR_S_BAD_UUID = 0x1C030001,        // uuid text malformed
  XQR_S_LB_NOT_ALLOWED = 0x1C040001,  // broker refuses a change from this caller
  XQR_S_LB_FULL = 0x1C040002,         // broker holds as many entries as it may
  XQR_S_LB_NOT_FOUND = 0x1C040003,    // no entry matched the removal
  XQR_S_LB_HOST_QUOTA = 0x1C040004,   // the caller's host holds as many entries as it may
};

// Fault-free result of a cleanup point (kept for callers that compare against it).
#define XQR_NO_FAULT 0x03040003u

// ---------------------------------------------------------------------------------------
// Identifiers and addresses
// ---------------------------------------------------------------------------------------
typedef struct xqr_uuid {
  uint32_t time_high;
  uint16_t time_low;
  uint16_t reserved;
  uint8_t family;
  uint8_t host[7];
} xqr_uuid_t;

#define SOCKET__ADDR_MAX 104
#define SOCKET__NAME_MAX 100
#define SOCKET__FAMILY_IP 2u
#define SOCKET__FAMILY_IP_PIPE 34u

// Opaque socket address; the first 16 bits are the family.
typedef struct socket__addr {
  uint16_t family;
  unsigned char data[SOCKET__ADDR_MAX - 2];
} socket__addr_t;

XQR_API extern const xqr_uuid_t uuid__nil;

// Reads "xxxxxxxxyyyy.bb.bb.bb.bb.bb.bb.bb.bb" into 16 bytes.
XQR_API void uuid__decode(const char* text, xqr_uuid_t* uuid, uint32_t* status);
// Writes the same text form (37 bytes with the terminator) into text.
XQR_API void uuid__encode(const xqr_uuid_t* uuid, char text[37]);
XQR_API int uuid__equal(const xqr_uuid_t* a, const xqr_uuid_t* b);

// count: in = capacity of families, out = families found. The runtime reports {2}.
XQR_API void socket__valid_families(uint32_t* count, uint32_t* families, uint32_t* status);
XQR_API int socket__valid_family(uint32_t family, uint32_t* status);
// The family named by the first `length` characters of text: "ip" 2, "ip.pipe" 34.
XQR_API uint32_t socket__family_from_name(const char* text, uint32_t length, uint32_t* status);
// Parses "family:host[port]" (family 0 takes it from the text; a missing "[port]" is port
// 0; the host may be a name or a dotted IPv4 address). addressLength: in = capacity.
XQR_API void socket__from_name(uint32_t family, const char* text, uint32_t length, uint32_t port,
                               socket__addr_t* address, uint32_t* addressLength, uint32_t* status);
// "ip:a.b.c.d" (no port) and the port. textLength: in = capacity, out = characters.
XQR_API void socket__to_numeric_name(const socket__addr_t* address, uint32_t addressLength, char* text,
                                     uint32_t* textLength, uint32_t* port, uint32_t* status);
XQR_API uint32_t socket__inq_port(const socket__addr_t* address, uint32_t addressLength, uint32_t* status);
XQR_API void socket__set_port(socket__addr_t* address, uint32_t* addressLength, uint32_t port,
                              uint32_t* status);

// ---------------------------------------------------------------------------------------
// Interfaces, stubs and calls
// ---------------------------------------------------------------------------------------
typedef struct rpc__interface {
  uint32_t vers;
  uint16_t port[32];  // well-known port by socket family
  uint16_t opcnt;
  xqr_uuid_t id;
} rpc__interface_t;

// A binding (client side, from rpc__bind) or a call (server side, given to stubs).
typedef struct rpc__handle_s* rpc__handle_t;

// Server stub: reads the request body (in the representation `drep`), calls its manager
// from mgrEpv and leaves a reply body from rpc__malloc in *reply (or null for an empty
// one). Returns 0, or a fault status that ends the call (e.g. XQR_S_BOUNDS).
typedef uint32_t (*rpc__server_stub_t)(rpc__handle_t call, const unsigned char* body, uint32_t bodyLength,
                                       uint32_t drep, const void* mgrEpv, unsigned char** reply,
                                       uint32_t* replyLength);

// Opens a listening socket on the interface's well-known port of the family; fails when
// the port is taken. address/addressLength receive the advertised address.
XQR_API void rpc__use_family_wk(uint32_t family, const rpc__interface_t* ifc, socket__addr_t* address,
                                uint32_t* addressLength, uint32_t* status);
// Opens a listening socket on a free port.
XQR_API void rpc__use_family(uint32_t family, socket__addr_t* address, uint32_t* addressLength,
                             uint32_t* status);
// Registers an interface for every listener of the process; a later registration of the
// same identifier and version replaces it. stubEpv holds ifc->opcnt stubs.
XQR_API void rpc__register_mgr(const xqr_uuid_t* type, const rpc__interface_t* ifc,
                               const rpc__server_stub_t* stubEpv, const void* mgrEpv, uint32_t* status);
// Serves every registered interface on every listening socket, sockets and interfaces
// added later included, with at most min(maxCalls, 5) calls at once, until rpc__shutdown.
// Requests are read by the listener itself; 64 whole requests may wait for a call slot,
// and a request beyond is answered XQR_S_BUSY. A connection beyond its host's limit, or
// without a whole request within XQR_READ_TIMEOUT of its accept (of its last reply when
// kept), is closed. A connection whose client asked to keep it serves call after call.
XQR_API void rpc__listen(uint32_t maxCalls, uint32_t* status);
// Closes the listening sockets (late clients are refused) and makes rpc__listen return
// after the running calls ended; requests still waiting are answered XQR_S_BUSY.
XQR_API void rpc__shutdown(uint32_t* status);
// 1 while rpc__listen runs with a listening socket of this process on the port, else 0:
// whether calls to an address this process announces can be answered.
XQR_API int rpc__inq_listening(uint32_t port, uint32_t* status);
// 1 while rpc__listen runs with a listening socket of this process that takes connections
// to the address (bound to its port and to its host or to every address), else 0: whether
// a call to exactly that address reaches this process.
XQR_API int rpc__inq_listening_on(const socket__addr_t* address, uint32_t addressLength, uint32_t* status);
// The caller's address of a call, as the transport saw it.
XQR_API void rpc__inq_binding(rpc__handle_t call, socket__addr_t* address, uint32_t* addressLength,
                              uint32_t* status);

// A client binding to an address. Local only: no traffic.
XQR_API rpc__handle_t rpc__bind(const xqr_uuid_t* object, const socket__addr_t* address,
                                uint32_t addressLength, uint32_t* status);
// Opens a connection to the binding's address now, within XQR_CONNECT_TIMEOUT, so a caller
// learns at once whether the address answers (XQR_S_COMM_FAILURE, XQR_S_TIMEOUT). When the
// server keeps connections, the next call to the address uses it.
XQR_API void rpc__connect(rpc__handle_t binding, uint32_t* status);
XQR_API void rpc__free_handle(rpc__handle_t binding, uint32_t* status);
// Sends a request body and awaits the reply. On success *reply holds the reply body
// (rpc__malloc memory, free with rpc__free; null when empty) written in the
// representation *replyDrep. A fault (remote or local) comes back as *status.
// Calls run on connections the process keeps open to the address (several threads calling
// at once get one each); a kept connection that broke while idle is replaced before the
// call is written, and a call is never sent twice: one whose connection fails after it was
// written ends with XQR_S_PROTOCOL (or XQR_S_TIMEOUT). The one exception is a call the
// server answered busy, which it did not run: that is sent again after a growing pause for
// as long as XQR_CALL_TIMEOUT from its first sending lasts, and ends with XQR_S_BUSY only
// when the server stays busy that long.
XQR_API void rpc__sar(rpc__handle_t binding, uint32_t options, const rpc__interface_t* ifc, uint32_t opnum,
                      const void* request, uint32_t requestLength, unsigned char** reply,
                      uint32_t* replyLength, uint32_t* replyDrep, uint32_t* status);

XQR_API void* rpc__malloc(size_t size);
XQR_API void rpc__free(void* memory);

// ---------------------------------------------------------------------------------------
// Data representation and character conversion
//
// drep label: bits 0-3 integer representation (0 big-endian, 1 little-endian), bits 4-7
// character representation (0 ASCII, else EBCDIC), bits 8-15 floating point (0 IEEE).
// ---------------------------------------------------------------------------------------
typedef struct XQRR1_StaticBlock {
  uint32_t size;  // 80
  uint32_t localDrep;
  const unsigned char* asciiToEbcdic;  // 256 entries, indexed by the ASCII byte
  const unsigned char* ebcdicToAscii;  // 256 entries, indexed by the EBCDIC byte
  unsigned char reserved[80 - 8 - 2 * sizeof(void*)];
} XQRR1_StaticBlock;

#define XQRR1_DREP_INT(d) ((d)&0x0Fu)
#define XQRR1_DREP_CHAR(d) (((d) >> 4) & 0x0Fu)
#define XQRR1_DREP_FLOAT(d) (((d) >> 8) & 0xFFu)

// Fills the block (size 80 expected) with the local label and the two tables.
XQR_API void XQRR1_InitData(void* block);
XQR_API const XQRR1_StaticBlock* XQRR1_StaticData(void);
XQR_API uint32_t XQRR1_LocalDrep(void);

enum {
  XQRR1_KIND_BYTE = 1,
  XQRR1_KIND_CHAR = 2,
  XQRR1_KIND_INT16 = 5,
  XQRR1_KIND_INT32 = 7,
  XQRR1_KIND_FLOAT32 = 12,
  XQRR1_KIND_STRING = 13,
};
// Converts `count` elements of `kind` from the sender's representation `drep` to the
// local one; returns the position after the last byte written. src and dst may be equal.
XQR_API unsigned char* XQRR1_ConvertArray(uint32_t kind, uint32_t drep, const unsigned char* src,
                                          unsigned char* dst, uint32_t count);

// Test hook: rpc__sar with the request labelled `drep` (a foreign sender's label) instead
// of the local one. The body is sent as given.
XQR_API void XQRR1_SarWithDrep(rpc__handle_t binding, const rpc__interface_t* ifc, uint32_t opnum,
                               uint32_t drep, const void* request, uint32_t requestLength,
                               unsigned char** reply, uint32_t* replyLength, uint32_t* replyDrep,
                               uint32_t* status);

// ---------------------------------------------------------------------------------------
// Location broker (a daemon, reached at XQR_GLB_ADDR)
// ---------------------------------------------------------------------------------------
#define LB__ANNOTATION_MAX 64

typedef struct lb__entry {
  xqr_uuid_t object;
  xqr_uuid_t obj_type;
  xqr_uuid_t obj_interface;
  uint32_t flags;
  char annotation[LB__ANNOTATION_MAX];  // NUL-terminated when shorter than 64
  uint32_t saddr_len;
  socket__addr_t saddr;
} lb__entry_t;

// Adds an entry (an identical object, type, interface and address replaces the old one).
// The broker accepts it only from the host of the address, or from its own host.
XQR_API void lb__register(const xqr_uuid_t* object, const xqr_uuid_t* type, const xqr_uuid_t* interface,
                          uint32_t flags, const char* annotation, const socket__addr_t* address,
                          uint32_t addressLength, lb__entry_t* entry, uint32_t* status);
// Up to maxEntries entries registered under object, from *cursor (0 = first); *cursor
// becomes the position after them, or 0 when none are left. Status 0 with *count 0 means
// the broker answered and holds no entry; a non-zero status means it did not answer.
XQR_API void lb__lookup_object(const xqr_uuid_t* object, uint32_t* cursor, uint32_t maxEntries,
                               uint32_t* count, lb__entry_t* entries, uint32_t* status);
// Removes the entry with the same object, type, interface and address.
XQR_API void lb__unregister(const lb__entry_t* entry, uint32_t* status);
// Runs the broker daemon on the address text given (port 0: a free port), writing
// "xqrlbd listening at <address>" on standard output once it listens. Returns after
// rpc__shutdown.
XQR_API void lb__serve(const char* addressText, uint32_t* status);

#ifdef __cplusplus
}
#endif
