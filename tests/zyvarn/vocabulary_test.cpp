/*
 * Checks the library's basic vocabulary without opening a port: the sizes and bit layout of its
 * enumerations and sets, the conversion between event sets and Windows event masks, the message
 * texts and the exception that carries them. The tests share no state and can run in any order.
 * The message texts are stored as Windows-1251 bytes, so a local converter turns them into UTF-8
 * before they are compared with the readable literals here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zyvarn/zyvarn_types.h>

using namespace zyvarn;

namespace {
// Windows-1251 to UTF-8, for the letters the messages use.
std::string FromCp1251(const std::string& bytes) {
  std::string out;
  // Unsigned is essential: with a signed char, bytes from 0x80 up would turn negative and miss the
  // ranges below.
  for (unsigned char c : bytes) {
    unsigned cp = c;
    // The 64 letters lie in one run in both encodings: 0xCF becomes 0x410 + 0x0F = 0x41F. An
    // unmapped high byte becomes U+FFFD, which makes the comparison fail visibly.
    if (c >= 0xC0) cp = 0x410 + (c - 0xC0);
    else if (c == 0xA8) cp = 0x401;
    else if (c == 0xB8) cp = 0x451;
    else if (c >= 0x80) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two-byte form: 0x41F gives 0xD0 0x9F.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
}  // namespace

TEST(Vocabulary, EnumerationsAndSetsAreOneByte) {
  EXPECT_EQ(sizeof(TBaudRate), 1u);
  EXPECT_EQ(sizeof(TPortEvents), 1u);
  EXPECT_EQ(sizeof(TComErrors), 1u);
  EXPECT_EQ(sizeof(TLineSignals), 1u);
  // A member's ordinal is its bit number, so 0x08 means ordinal 3, and 0x81 below means bits 0 and
  // 7.
  EXPECT_EQ(TLineSignals({lsRLSD}).Byte(), 0x08);
  EXPECT_EQ(TComErrors({ceFrame, ceTxFull}).Byte(), 0x81);
  EXPECT_EQ(kBaudRates.size(), 15u);
  EXPECT_EQ(kBaudRates[br9600], 9600u);
  EXPECT_EQ(kBaudRates[br256000], 256000u);
}

TEST(Vocabulary, MaskConversionsAreInverseOnAll256Sets) {
  for (unsigned s = 0; s < 256; ++s) {
    auto set = TPortEvents::FromByte(static_cast<std::uint8_t>(s));
    // Getting every set back also proves that no two sets share a mask.
    ASSERT_EQ(MaskToEvents(EventsToMask(set)), set) << s;
  }
}

TEST(Vocabulary, MaskConversionCodes) {
  EXPECT_EQ(EventsToMask(TPortEvents::FromByte(0xFF)),
            EV_RXCHAR | EV_TXEMPTY | EV_RING | EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RX80FULL);
  // The sum leaves out 0x02, 0x40 and 0x200, the flag-character, break and parity bits, which have
  // no member in the set.
  EXPECT_EQ(EventsToMask(TPortEvents::FromByte(0xFF)), 0x05BDu);
  EXPECT_TRUE(MaskToEvents(EV_BREAK).Empty());
  EXPECT_TRUE(MaskToEvents(EV_PERR).Empty());
  // Bits without a matching event are dropped silently, leaving just the ring event.
  EXPECT_EQ(MaskToEvents(EV_RING | EV_BREAK | 0xF000), TPortEvents({peRing}));
  EXPECT_EQ(EventsToMask({peRx80Full, peRxChar}), EV_RX80FULL | EV_RXCHAR);
}

TEST(Vocabulary, MessageTableHoldsTheWindows1251Texts) {
  // The unused entry 0 lets the index equal the message number, which starts at 1.
  const char* expected[kMessageCount + 1] = {
      "",
      "Попытка открыть несуществующий COM-порт",
      "Порт занят другой программой",
      "Ошибка записи в порт",
      "Ошибка чтения из порта",
      "Недопустимый параметр Async",
      "Ошибка функции PurgeComm",
      "Не удалось получить статус асинхронной операции",
      "Ошибка функции SetCommState",
      "Ошибка функции SetCommTimeouts",
      "Ошибка функции SetupComm",
      "Ошибка функции ClearCommError",
      "Ошибка функции GetCommModemStatus",
      "Ошибка функции EscapeCommFunction",
      "Нельзя менять свойство, пока порт открыт",
      "Ошибка обращения к системному реестру",
  };
  for (int i = 1; i <= kMessageCount; ++i) {
    const std::string& bytes = ComMessage(i);
    EXPECT_EQ(FromCp1251(bytes), expected[i]) << "message " << i;
    // One byte per letter: the text is not UTF-8.
    EXPECT_LT(bytes.size(), std::strlen(expected[i])) << "message " << i;
  }
  // Spelled out in raw bytes, so this check doesn't depend on the converter above.
  EXPECT_EQ(ComMessage(2),
            "\xCF\xEE\xF0\xF2 \xE7\xE0\xED\xFF\xF2 \xE4\xF0\xF3\xE3\xEE\xE9 "
            "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xEE\xE9");
}

TEST(Vocabulary, EComPortCarriesTheMessageBytesUnchanged) {
  try {
    EComPort::Raise(msgPortBusy);
    // Reached only if Raise returns instead of throwing.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), ComMessage(2));
    // Caught through the base type, the exception must still report its own class name.
    EXPECT_STREQ(e.ClassName(), "EComPort");
  }
}
