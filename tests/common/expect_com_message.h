// EXPECT_COM_MESSAGE(stmt, n): `stmt` must raise EComPort carrying message
// number n of the message table: its number, and the table's bytes.
#pragma once

#include <gtest/gtest.h>

#include <zyvarn/zyvarn_types.h>

using namespace zyvarn;

#define EXPECT_COM_MESSAGE(stmt, number)                                     \
  do {                                                                       \
    try {                                                                    \
      stmt;                                                                  \
      ADD_FAILURE() << #stmt " raised nothing, expected message " << number; \
    } catch (const EComPort& e) {                                            \
      EXPECT_EQ(e.Message(), ComMessage(number)) << #stmt;                   \
      EXPECT_EQ(e.Number(), number) << #stmt;                                \
    }                                                                        \
  } while (0)
