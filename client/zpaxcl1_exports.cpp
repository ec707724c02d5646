// The entry points that libzpaxcl1.so exports to monitoring agents (client/zpaxcl1.h). Each
// forwards to the library's own function, which lets no exception out (runExport).
#include "client/clientapi.h"
#include "client/zpaxcl1.h"

// Gives C callers unmangled, visible symbols that a dlopen client can look up by name, and hands
// each call straight to its internal counterpart. No state is kept and no argument is checked, so
// nulls and flag bits arrive there as the agent passed them and the return value goes back
// untouched. Since callers bind at run time, the parameter order and types form a binary contract
// that no compiler checks on their side.
#define ZPA_EXPORT extern "C" __attribute__((visibility("default")))

// Thirteen adjacent parameters share the type const char*, so two swapped names would still
// compile; keep the order equal in the header, here and in the call. Of the export entries, this
// one alone takes snaNotifySocket.
ZPA_EXPORT int32_t ZPA_ExportHistory(uint32_t flags, const char* histfile, const char* metafile,
                                     const char* renamefile, const char* applname, const char* tablename,
                                     const char* odbcDatasource, const char* odbcTablename,
                                     const char* originnode, const char* parms, const char* targetUserid,
                                     const char* vantrelAddr, const char* ipNotifySocket,
                                     const char* snaNotifySocket) {
  return zpaExportHistory(flags, histfile, metafile, renamefile, applname, tablename, odbcDatasource,
                          odbcTablename, originnode, parms, targetUserid, vantrelAddr, ipNotifySocket,
                          snaNotifySocket);
}

// Here rolloff_trigger comes before flags, unlike in ZPA_ExportHistory, and both are uint32_t, so
// exchanging them gives no compile error. lastStatus is passed on as a pointer and is not read or
// written at this level.
ZPA_EXPORT int32_t ZPA_ExportHistoryThread(uint32_t rolloff_trigger, uint32_t flags, const char* histfile,
                                           const char* metafile, const char* renamefile, const char* applname,
                                           const char* tablename, const char* odbcDatasource,
                                           const char* odbcTablename, const char* originnode,
                                           const char* parms, const char* targetUserid,
                                           const char* vantrelAddr, const char* ipNotifySocket,
                                           int* lastStatus) {
  return zpaExportHistoryThread(rolloff_trigger, flags, histfile, metafile, renamefile, applname, tablename,
                                odbcDatasource, odbcTablename, originnode, parms, targetUserid, vantrelAddr,
                                ipNotifySocket, lastStatus);
}

// Three uint32_t values lead the list, with flags third. The unused one must keep its place,
// because dropping it would shift the later arguments for agents already built against this
// signature.
ZPA_EXPORT int32_t ZPA_ExportHistoryThreadEVT(
    uint32_t new_row_cnt, uint32_t unused, uint32_t flags, const char* histfile, const char* metafile,
    const char* renamefile, const char* applname, const char* tablename, const char* odbcDatasource,
    const char* odbcTablename, const char* originnode, const char* parms, const char* targetUserid,
    const char* vantrelAddr, const char* ipNotifySocket, int* lastStatus) {
  return zpaExportHistoryThreadEVT(new_row_cnt, unused, flags, histfile, metafile, renamefile, applname,
                                   tablename, odbcDatasource, odbcTablename, originnode, parms, targetUserid,
                                   vantrelAddr, ipNotifySocket, lastStatus);
}

// The attachment travels as a pointer with a separate byte count, so no terminating zero is needed
// to find its end on the way through.
ZPA_EXPORT int32_t ZPA_SendMail(uint32_t unused, const char* smtpServer, const char* recipient,
                                const char* originator, const char* subject, const char* text,
                                const char* attachName, const void* attachData, uint32_t attachLen) {
  return zpaSendMail(unused, smtpServer, recipient, originator, subject, text, attachName, attachData,
                     attachLen);
}

// cols goes through by address, so the field layout of ZPA_ColumnList is part of the binary
// contract too, not just this parameter list.
ZPA_EXPORT int32_t ZPA_SyncHistoryData(uint32_t flags, const char* histfile, const char* metafile,
                                       const char* renamefile, const char* applname, const char* tablename,
                                       const char* odbcDatasource, const char* odbcTablename,
                                       const char* originnode, const char* parms, const char* targetUserid,
                                       const char* vantrelAddr, const char* ipNotifySocket,
                                       const ZPA_ColumnList* cols) {
  return zpaSyncHistoryData(flags, histfile, metafile, renamefile, applname, tablename, odbcDatasource,
                            odbcTablename, originnode, parms, targetUserid, vantrelAddr, ipNotifySocket,
                            cols);
}

// Takes no export flags: the first number is a placeholder that keeps histfile in second position.
ZPA_EXPORT int32_t ZPA_TrimHistoryData(uint32_t unused, const char* histfile, const char* applname,
                                       const char* tablename, const char* parms) {
  return zpaTrimHistoryData(unused, histfile, applname, tablename, parms);
}
