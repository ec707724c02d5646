/* The C interface of libzpaxcl1.so, the client export library that monitoring agents load.
 * Every entry point returns 0 or a status number; no text argument is kept after the call
 * returns. tools/zpaagent is a complete agent that loads the library with dlopen and calls
 * each entry point; the README's agent contract says what an agent must provide (its RPC
 * listener for the servers' status call-backs, the history-file lock around its writes).
 */
#ifndef ZPAXCL1_H
#define ZPAXCL1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Export flags (first argument of ZPA_ExportHistory and ZPA_SyncHistoryData). */
#define ZPA_EXPORT_TZK 0x80000000u      /* find the server through the location broker */
#define ZPA_EXPORT_TALVEX 0x40000000u   /* reach the server at its well-known address */
#define ZPA_EXPORT_KEEP 0x20000000u     /* ZPA_SyncHistoryData: save instead of export */
#define ZPA_EXPORT_TRACKING 0x10000000u /* report each request to the status manager */

/* The columns an agent now collects for a table (ZPA_SyncHistoryData); read only. */
typedef struct {
  int32_t count;
  char** names;     /* "object.column" or "column"; may be null (then only count is compared) */
  int32_t* lengths; /* significant characters of each name, "object." included; may be null */
} ZPA_ColumnList;

/* One export of a table's history file to the export server, waiting for its final
 * status on the calling thread. Any text may be null but histfile. */
int32_t ZPA_ExportHistory(uint32_t flags, const char* histfile, const char* metafile, const char* renamefile,
                          const char* applname, const char* tablename, const char* odbcDatasource,
                          const char* odbcTablename, const char* originnode, const char* parms,
                          const char* targetUserid, const char* vantrelAddr, const char* ipNotifySocket,
                          const char* snaNotifySocket);

/* Counts one roll-off of the table's history; every rolloff_trigger-th report queues an
 * export for the library's worker thread. 0, 100 (an export of the table is queued or
 * running), 1 invalid input; *lastStatus: the table's last final export status. */
int32_t ZPA_ExportHistoryThread(uint32_t rolloff_trigger, uint32_t flags, const char* histfile,
                                const char* metafile, const char* renamefile, const char* applname,
                                const char* tablename, const char* odbcDatasource, const char* odbcTablename,
                                const char* originnode, const char* parms, const char* targetUserid,
                                const char* vantrelAddr, const char* ipNotifySocket, int* lastStatus);

/* Notes new rows of the table; the table's event timer queues its export. */
int32_t ZPA_ExportHistoryThreadEVT(uint32_t new_row_cnt, uint32_t unused, uint32_t flags,
                                   const char* histfile, const char* metafile, const char* renamefile,
                                   const char* applname, const char* tablename, const char* odbcDatasource,
                                   const char* odbcTablename, const char* originnode, const char* parms,
                                   const char* targetUserid, const char* vantrelAddr,
                                   const char* ipNotifySocket, int* lastStatus);

/* Sends one e-mail, with an optional attachment. */
int32_t ZPA_SendMail(uint32_t unused, const char* smtpServer, const char* recipient, const char* originator,
                     const char* subject, const char* text, const char* attachName, const void* attachData,
                     uint32_t attachLen);

/* Exports (or with ZPA_EXPORT_KEEP saves) the rows of the old layout when the collected
 * columns no longer match the metafile. */
int32_t ZPA_SyncHistoryData(uint32_t flags, const char* histfile, const char* metafile,
                            const char* renamefile, const char* applname, const char* tablename,
                            const char* odbcDatasource, const char* odbcTablename, const char* originnode,
                            const char* parms, const char* targetUserid, const char* vantrelAddr,
                            const char* ipNotifySocket, const ZPA_ColumnList* cols);

/* Drops the rows older than the retention ("RETAIN(hours)" in parms, else
 * ZPA_HISTRETENTION) from a history file. */
int32_t ZPA_TrimHistoryData(uint32_t unused, const char* histfile, const char* applname,
                            const char* tablename, const char* parms);

/* The history-file lock every writer of a history file holds around its appends
 * (operation 0). */
int ZPA_LockHistoryFile(int operation, const char* file, int* out);
int ZPA_UnlockHistoryFile(int operation, const char* file, int* out);

#ifdef __cplusplus
}
#endif

#endif /* ZPAXCL1_H */
