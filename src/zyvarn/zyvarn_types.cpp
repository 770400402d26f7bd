// The component's vocabulary: the message table, EComPort, and events to and from masks.
#include <zyvarn/zyvarn_types.h>

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

// Windows-1251 bytes. Each line gives the text in a comment.
namespace {
const std::array<std::string, kMessageCount + 1>& Table() {
  static const std::array<std::string, kMessageCount + 1> table = {
      std::string(),
      // 1: Попытка открыть несуществующий COM-порт
      std::string("\xCF\xEE\xEF\xFB\xF2\xEA\xE0 \xEE\xF2\xEA\xF0\xFB\xF2\xFC "
                  "\xED\xE5\xF1\xF3\xF9\xE5\xF1\xF2\xE2\xF3\xFE\xF9\xE8\xE9 COM-\xEF\xEE\xF0\xF2"),
      // 2: Порт занят другой программой
      std::string("\xCF\xEE\xF0\xF2 \xE7\xE0\xED\xFF\xF2 \xE4\xF0\xF3\xE3\xEE\xE9 "
                  "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xEE\xE9"),
      // 3: Ошибка записи в порт
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xE7\xE0\xEF\xE8\xF1\xE8 \xE2 \xEF\xEE\xF0\xF2"),
      // 4: Ошибка чтения из порта
      std::string(
          "\xCE\xF8\xE8\xE1\xEA\xE0 \xF7\xF2\xE5\xED\xE8\xFF \xE8\xE7 \xEF\xEE\xF0\xF2\xE0"),
      // 5: Недопустимый параметр Async
      std::string("\xCD\xE5\xE4\xEE\xEF\xF3\xF1\xF2\xE8\xEC\xFB\xE9 "
                  "\xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 Async"),
      // 6: Ошибка функции PurgeComm
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 PurgeComm"),
      // 7: Не удалось получить статус асинхронной операции
      std::string("\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xEF\xEE\xEB\xF3\xF7\xE8\xF2\xFC "
                  "\xF1\xF2\xE0\xF2\xF3\xF1 \xE0\xF1\xE8\xED\xF5\xF0\xEE\xED\xED\xEE\xE9 "
                  "\xEE\xEF\xE5\xF0\xE0\xF6\xE8\xE8"),
      // 8: Ошибка функции SetCommState
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 SetCommState"),
      // 9: Ошибка функции SetCommTimeouts
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 SetCommTimeouts"),
      // 10: Ошибка функции SetupComm
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 SetupComm"),
      // 11: Ошибка функции ClearCommError
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 ClearCommError"),
      // 12: Ошибка функции GetCommModemStatus
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 GetCommModemStatus"),
      // 13: Ошибка функции EscapeCommFunction
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xF4\xF3\xED\xEA\xF6\xE8\xE8 EscapeCommFunction"),
      // 14: Нельзя менять свойство, пока порт открыт
      std::string(
          "\xCD\xE5\xEB\xFC\xE7\xFF \xEC\xE5\xED\xFF\xF2\xFC \xF1\xE2\xEE\xE9\xF1\xF2\xE2\xEE, "
          "\xEF\xEE\xEA\xE0 \xEF\xEE\xF0\xF2 \xEE\xF2\xEA\xF0\xFB\xF2"),
      // 15: Ошибка обращения к системному реестру
      std::string("\xCE\xF8\xE8\xE1\xEA\xE0 \xEE\xE1\xF0\xE0\xF9\xE5\xED\xE8\xFF \xEA "
                  "\xF1\xE8\xF1\xF2\xE5\xEC\xED\xEE\xEC\xF3 \xF0\xE5\xE5\xF1\xF2\xF0\xF3"),
  };
  return table;
}
}  // namespace

const std::string& ComMessage(int number) {
  if (number < 1 || number > kMessageCount) number = 0;
  return Table()[static_cast<std::size_t>(number)];
}

EComPort::EComPort(int number, DWORD systemError)
    : Exception(ComMessage(number)), number_(number), systemError_(systemError) {}

void EComPort::Raise(int number, DWORD systemError) { throw EComPort(number, systemError); }

DWORD EventsToMask(TPortEvents events) {
  DWORD mask = 0;
  for (unsigned i = 0; i < kEventCodes.size(); ++i)
    if (events.Contains(static_cast<TPortEvent>(i))) mask |= kEventCodes[i];
  return mask;
}

TPortEvents MaskToEvents(DWORD mask) {
  TPortEvents events;
  // Once per delivery: the loop ends with the last code the mask holds.
  for (unsigned i = 0; mask != 0 && i < kEventCodes.size(); ++i) {
    if (!(mask & kEventCodes[i])) continue;
    events.Include(static_cast<TPortEvent>(i));
    mask &= ~kEventCodes[i];
  }
  return events;
}

}  // namespace zyvarn
