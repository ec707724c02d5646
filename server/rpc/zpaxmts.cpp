// Rebuilding and converting received SendData row buffers.
#include "server/rpc/zpaxmts.h"

#include <atomic>
#include <cstring>

#include "core/qvstatus.h"
#include "core/zpamem.h"

// Rebuilds a received SendData buffer in newly allocated memory that ZPA_SendBuff_free releases.
// ZPA_SendBuff_from_xmit_rep asks the registered lookup for the row layout behind the request
// handle, then either copies the data whole or passes each column of each row through
// translate_input_output. The lookup pointer is the state shared between calls; until
// ZPA_SetRowLayoutLookup installs one, data is copied unconverted.
TRC_UNIT("zpaxmts", "1.1");

namespace {

std::atomic<ZPA_RowLayoutLookup> g_lookup{nullptr};

bool sameRepresentation(uint32_t a, uint32_t b) {
  return XQRR1_DREP_INT(a) == XQRR1_DREP_INT(b) && (XQRR1_DREP_CHAR(a) != 0) == (XQRR1_DREP_CHAR(b) != 0) &&
         XQRR1_DREP_FLOAT(a) == XQRR1_DREP_FLOAT(b);
}

// Elements of `size` bytes through kind, then any remainder bytes copied, so the output
// ends where the column ends.
unsigned char* convertElements(uint32_t kind, uint32_t drep, const unsigned char* src, uint32_t length,
                               uint32_t size, unsigned char* dst) {
  // A 10-byte column of 4-byte elements gives 2 converted elements and 2 remainder bytes.
  uint32_t count = length / size;
  unsigned char* end = XQRR1_ConvertArray(kind, drep, src, dst, count);
  uint32_t rest = length - count * size;
  std::memmove(end, src + count * size, rest);
  return end + rest;
}

}  // namespace

void ZPA_SetRowLayoutLookup(ZPA_RowLayoutLookup lookup) {
  // Release pairs with the acquire load in ZPA_SendBuff_from_xmit_rep, so whatever was set up
  // before registration is visible to the thread that calls the lookup.
  g_lookup.store(lookup, std::memory_order_release);
}

// destination is both input and output: it gives the write position and comes back moved past the
// column, ready for the next one.
uint32_t translate_input_output(uint32_t senderDrep, uint16_t dsDataType, const unsigned char* source,
                                uint32_t length, unsigned char** destination) {
  unsigned char* dst = *destination;
  uint32_t result = QVX_Success;
  switch (dsDataType) {
    case 0:
    case 3:
    case 1008:
      dst = XQRR1_ConvertArray(XQRR1_KIND_BYTE, senderDrep, source, dst, length);
      break;
    case 448:
    case 449:
    case 452:
    case 453:
      dst = XQRR1_ConvertArray(XQRR1_KIND_CHAR, senderDrep, source, dst, length);
      break;
    case 2:
    case 500:
    case 501:
      dst = convertElements(XQRR1_KIND_INT16, senderDrep, source, length, 2, dst);
      break;
    case 4:
    case 456:
    case 457:
    case 496:
    case 497:
      dst = convertElements(XQRR1_KIND_INT32, senderDrep, source, length, 4, dst);
      break;
    case 480:
    case 481:
      dst = convertElements(XQRR1_KIND_FLOAT32, senderDrep, source, length, 4, dst);
      break;
    case 460:
    case 461:
      // A character string of the whole column.
      dst = XQRR1_ConvertArray(XQRR1_KIND_STRING, senderDrep, source, dst, length);
      break;
    case 1018:
    case 1019:
    case 1022:
    case 1023:
      // These types are copied as received and still count as success, unlike the default case.
      std::memmove(dst, source, length);
      dst += length;
      break;
    default:
      // An unknown type is still copied and stepped over, so the columns after it stay in place;
      // only the result reports it.
      std::memmove(dst, source, length);
      dst += length;
      result = QVX_InvalidDataType;
      break;
  }
  *destination = dst;
  return result;
}

void ZPA_SendBuff_from_xmit_rep(uint32_t senderDrep, const zparpc::ZPA_SendBuffWire& transmitted,
                                ZPA_SendBuff* buffer) {
  TRC_ENTRY("ZPA_SendBuff_from_xmit_rep");
  *buffer = transmitted.header;
  buffer->data = nullptr;
  const uint32_t capacity = transmitted.header.maxByte + 1u;  // equals the wire maximum
  const uint32_t length = transmitted.dataLength;
  // A maxByte of 0xFFFFFFFF wraps to capacity 0. Asking for one byte then keeps an empty buffer
  // from being a zero-size request.
  auto* data = static_cast<unsigned char*>(
      QVMalloc(capacity ? capacity : 1, buffer, __FILE__, __LINE__, "object->buf"));
  if (!data) zparpc::raiseFault(XQR_S_NO_MEMORY);
  buffer->data = data;

  ZPA_RowLayout layout;
  ZPA_RowLayoutLookup lookup = g_lookup.load(std::memory_order_acquire);
  const bool resolved = lookup && lookup(buffer->requestHandle, &layout);
  if (!resolved) {
    TRC(TRC_STATE, "Unable to Resolve Request Handle (%u)\n", buffer->requestHandle);
  }
  const uint64_t rowSize = resolved ? layout.rowSize() : 0;
  // The product needs 64 bits: 65536 rows of 65536 bytes would wrap to 0 in 32 bits and pass the
  // length test below.
  const uint64_t rowBytes = static_cast<uint64_t>(buffer->rowCount) * rowSize;
  // Rows of no bytes hold nothing to convert: never walk their count (up to 2^32).
  if (!resolved || rowSize == 0 || sameRepresentation(senderDrep, XQRR1_LocalDrep()) || rowBytes > length) {
    if (resolved && rowBytes > length)
      TRC(TRC_STATE, "%u rows of %llu bytes exceed the %u data bytes of request %u", buffer->rowCount,
          static_cast<unsigned long long>(rowSize), length, buffer->requestHandle);
    if (length) std::memcpy(data, transmitted.data, length);
    return;
  }

  const unsigned char* src = transmitted.data;
  unsigned char* dst = data;
  for (uint32_t row = 0; row < buffer->rowCount; ++row) {
    for (const auto& column : layout.columns) {
      // An unsupported column is traced but does not stop the conversion or raise a fault.
      if (translate_input_output(senderDrep, column.dsDataType, src, column.length, &dst) ==
          QVX_InvalidDataType) {
        TRC(TRC_STATE, "Unsupported datatype %d for %s.%s", column.dsDataType, layout.objectName.c_str(),
            column.propertyName.empty() ? column.columnName.c_str() : column.propertyName.c_str());
      }
      src += column.length;
    }
  }
  // Bytes after the last row travel unchanged.
  if (length > rowBytes) std::memcpy(dst, src, length - rowBytes);
}

void ZPA_SendBuff_free(ZPA_SendBuff* buffer) {
  if (!buffer) return;
  QVFree(buffer->data);
  // Clearing the pointer keeps the header, which is not freed here, from referring to released
  // rows.
  buffer->data = nullptr;
}
