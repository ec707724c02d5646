// Server side of the SendData row buffer: rebuilding it from the transmitted form and
// converting its rows column by column when the sender's representation differs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpatypes.h"

// One exported (non-hidden) column of a request's row, as the row conversion needs it.
struct ZPA_WireColumn {
  uint16_t dsDataType = 0;
  uint32_t length = 0;
  std::string propertyName;
  std::string columnName;
};

// The row layout of a request: its columns in order, each `length` bytes, no padding.
struct ZPA_RowLayout {
  std::string objectName;
  std::vector<ZPA_WireColumn> columns;
  uint64_t rowSize() const {
    uint64_t n = 0;
    for (const auto& c : columns) n += c.length;
    return n;
  }
};

// Resolves a request handle to a copy of its row layout while holding one use of the
// request; false when the handle does not resolve. The server installs it at start-up.
using ZPA_RowLayoutLookup = bool (*)(uint32_t requestHandle, ZPA_RowLayout* layout);
void ZPA_SetRowLayoutLookup(ZPA_RowLayoutLookup lookup);

// Converts one column value of `length` bytes from the sender's representation and
// advances *destination past it. Returns 0, or 19 (QVX_InvalidDataType) for a type that is
// copied unconverted.
uint32_t translate_input_output(uint32_t senderDrep, uint16_t dsDataType, const unsigned char* source,
                                uint32_t length, unsigned char** destination);

// Rebuilds `buffer` from the received form: data gets maxByte + 1 zero-filled bytes (sized
// from the wire counts) holding the rows, converted when the sender's label differs from
// the local one and the handle resolves. Rows that do not fit the data (rowCount times the
// row size beyond it) and rows of no bytes are copied unconverted; the manager refuses
// counts that do not fit. Raises
// XQR_S_NO_MEMORY when the data cannot be allocated.
void ZPA_SendBuff_from_xmit_rep(uint32_t senderDrep, const zparpc::ZPA_SendBuffWire& transmitted,
                                ZPA_SendBuff* buffer);
// Frees the buffer's data after the manager returned.
void ZPA_SendBuff_free(ZPA_SendBuff* buffer);
