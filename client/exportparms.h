// ZPA_ExportParms: the arguments of one ZPA_ExportHistory call, as the thread exports hand
// them to the status manager and its worker runs them. Every text is an owned copy, whole
// (a name is never cut); a missing text stays distinct from an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ZPA_ExportParms {
  uint32_t options = 0;  // export flags of the queued export
  std::optional<std::string> histfile, metafile, renamefile;
  std::string applname, tablename;
  std::optional<std::string> odbcDatasource, odbcTablename;
  std::string originnode;
  std::optional<std::string> parms, targetUserid, vantrelAddr, ipNotifySocket;

  // The call's texts: null stays missing; applname and originnode null are empty.
  static ZPA_ExportParms fromCall(uint32_t options, const char* histfile, const char* metafile,
                                  const char* renamefile, const char* applname, const char* tablename,
                                  const char* odbcDatasource, const char* odbcTablename,
                                  const char* originnode, const char* parms, const char* targetUserid,
                                  const char* vantrelAddr, const char* ipNotifySocket);
  bool operator==(const ZPA_ExportParms&) const = default;
};

// 1 when every field is equal, else 0.
int16_t compareExportParms(const ZPA_ExportParms& a, const ZPA_ExportParms& b);

// The text of an optional argument as the C interface takes it (null when missing).
inline const char* textArgument(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}
