// A client file may use the common layer and its own.
#include "client/device_client.h"
#include "common/json.h"

int main() {
  return halvo::DeviceClient().http().timeout().count() > 0 ? 0 : 1;
}
