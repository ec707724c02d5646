// Deterministic mutations of valid bodies through every server stub (the fuzz entry):
// each either succeeds or faults with 0x1C000007, never anything else, and never reads
// outside the body (the sanitizer build checks that).
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpaxmts.h"
#include "tests/server/rpc/rpc_fuzz_entry.h"
#include "tests/server/rpc/rpc_payloads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one well-formed body for each selector, then damages copies of it and passes them to
// rpcFuzzOne, which must return 0 or 0x1C000007. The selector sits at index 0 and edits start at
// index 1, so a mutated input still reaches the same stub under the same sender label. The bodies
// made here have to follow the same selector decoding as rpcFuzzOne, or the unmutated check at the
// start of the test fails.
Bytes seed(uint8_t selector) {
  zparpc::WireWriter w((selector & 0x80) ? 0x10 : XQRR1_LocalDrep());
  // The remainder is taken of the whole byte, label bit included: 0x80 is 128 and gives op 2, 0x84
  // gives op 0 and 0x85 gives op 1.
  const uint32_t op = selector % 6u;
  // Tested before op, because selector 6 would otherwise count as op 0, a create.
  if ((selector & 0x07) == 6) {
    for (int i = 0; i < 3; ++i) w.u32(1);
    w.u16(1);
    w.u16(1);
    for (int i = 0; i < 3; ++i) w.u32(1);
    zparpc::writeVarChar(w, ZPA_VarChar::of("text"));
  } else if (op == 0 || op == 4 || op == 5) {
    zparpc::writeCreateHead(w, rpcsample::createParams(op == 5), op == 5);
    if (op == 0) zparpc::writePropertyList(w, rpcsample::listV100());
    if (op == 4) zparpc::writePropertyList(w, rpcsample::listV101());
    if (op == 5) zparpc::writePropertyList(w, rpcsample::listV610());
    zparpc::writeVarChar(w, ZPA_VarChar::of(""));
  } else if (op == 1) {
    // The send buffer only points at these bytes, so the vector must live until writeSendBuff has
    // run.
    Bytes rows = rpcsample::rows();
    zparpc::writeSendBuff(w, rpcsample::sendBuff(rows, 1, true));
  } else if (op == 2) {
    w.u32(7);
  } else {
    zparpc::writeVarChar(w, ZPA_VarChar::of("name"));
  }
  Bytes b{selector};
  b.insert(b.end(), w.body().begin(), w.body().end());
  return b;
}

// Handle 1 has 14-byte rows, so foreign SendData bodies run the column conversion.
bool layoutOfOne(uint32_t handle, ZPA_RowLayout* layout) {
  if (handle != 1) return false;
  layout->objectName = "Obj";
  layout->columns = {{452, 8, "A", ""}, {496, 4, "B", ""}, {500, 2, "C", ""}};
  return true;
}

TEST(RpcMutatedBody, StubsSucceedOrFaultWithBoundsOnly) {
  ZPA_SetRowLayoutLookup(layoutOfOne);
  std::mt19937 rng(20261217);
  int faults = 0, successes = 0;
  for (int selector : {0, 1, 2, 3, 4, 5, 6, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86}) {
    const Bytes base = seed(static_cast<uint8_t>(selector));
    // The untouched body must succeed; otherwise a later fault would say nothing about the
    // mutation.
    ASSERT_EQ(rpcFuzzOne(base.data(), base.size()), 0u) << "seed " << selector;
    for (int round = 0; round < 400; ++round) {
      Bytes b = base;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // Picks an index from 1 to size - 1, which needs at least two bytes.
        const size_t at = 1 + rng() % (b.size() - 1);
        switch (rng() % 4) {
          case 0:
            b[at] = static_cast<uint8_t>(rng());
            break;
          case 1:
            b[at] = 0xFF;
            break;
          case 2:
            // Keeps bytes 0 to at - 1; at = 1 leaves the selector with an empty body.
            b.resize(at);
            break;
          default:
            b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        }
        // With only the selector left, the next edit would take a remainder by zero.
        if (b.size() < 2) break;
      }
      const uint32_t st = rpcFuzzOne(b.data(), b.size());
      ASSERT_TRUE(st == 0 || st == 0x1C000007u) << "selector " << selector << " status " << st;
      (st == 0 ? successes : faults)++;
    }
  }
  // Both outcomes must occur among the mutated bodies, or the rounds would have exercised only one
  // path.
  EXPECT_GT(faults, 0);
  EXPECT_GT(successes, 0);
}

}  // namespace
