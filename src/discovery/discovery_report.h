#pragma once

#include <string>
#include <vector>

#include "discovery/journal.h"

namespace halvo {

// A hint drawn from what was seen, only where its evidence is there.
struct Hint {
  enum class Kind {
    PortNotBound,
    SweepOnly,
    SilentInterface,
    NotAController,
    AddressDiffers,
    AddressRefused,
    SenderRefused,
    RegistryFull,
    ReceiveBufferFull,
  };
  Kind kind;
  std::string text;
};
std::vector<Hint> discoveryHints(const JournalSnapshot& s);

// The plain-text report of a snapshot, hints included; the same for halvoctl and the window.
std::string discoveryReport(const JournalSnapshot& s);

// The report's parts as tables of text, for front ends that show them so.
struct ReportTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};
struct ReportTables {
  ReportTable interfaces, controllers, rejected;
  std::string port;    // the port and the queries sent
  std::string sweeps;  // the last sweep
  std::vector<std::string> hints;
};
ReportTables discoveryTables(const JournalSnapshot& s);

// Texts of the report's parts.
std::string interfaceVerdictText(const InterfaceRow& r);
std::string portText(const PortRow& p);
std::string receiveBufferText(const JournalSnapshot& s);
std::string waysText(const ControllerRow& c);
std::string agoText(int64_t now, int64_t at);

}  // namespace halvo
