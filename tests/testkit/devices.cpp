/*
 * Builds a Device from a test's field list.
 */
#include "testkit/devices.h"

#include <utility>

namespace halvo::test {

Device makeDevice(DeviceFields f) {
  Device d;
  d.id = f.id ? std::move(*f.id) : f.chip + "|" + f.ip;
  d.device = std::move(f.name);
  d.room = std::move(f.room);
  d.hostname = std::move(f.hostname);
  d.ip = std::move(f.ip);
  d.chip = std::move(f.chip);
  d.board = std::move(f.board);
  d.fw = std::move(f.fw);
  return d;
}

}  // namespace halvo::test
