#include "firmware/update_stage.h"

#include <algorithm>

namespace halvo {
namespace {

std::string amount(const std::optional<Transfer>& bytes) {
  if (!bytes) return {};
  if (bytes->total <= 0) return " (" + std::to_string(bytes->mebibytes()) + " MB)";
  return " (" + std::to_string(bytes->percent()) + "%)";
}

}  // namespace

const char* imageName(Image image) {
  return image == Image::App ? "firmware" : "filesystem";
}

int Transfer::percent() const {
  return total <= 0 ? 0 : static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100));
}

int64_t Transfer::mebibytes() const {
  return done / 1'048'576;
}

std::string stageText(const StageEvent& event) {
  const std::string what = imageName(event.image);
  switch (event.stage) {
    case Stage::FetchingManifest:
      return "fetching cloud manifest";
    case Stage::Downloading:
      return "downloading " + what + amount(event.bytes);
    case Stage::WaitingForDownload:
      return "waiting for " + what + " download";
    case Stage::UsingDownloaded:
      return "using downloaded " + what;
    case Stage::Verifying:
      return "verifying " + what;
    case Stage::Uploading:
      return "uploading " + what + " to device" + amount(event.bytes);
    case Stage::UploadSent:
      return "upload sent; waiting for device reboot";
    case Stage::LocalUpload:
      return event.image == Image::App ? "uploading application image"
                                       : "uploading filesystem image";
  }
  return {};
}

// The bar follows the application image, the larger and the later one: its download fills 45
// to 85%, its upload 90 to 98%. The filesystem's stages, which come first, hold it at 60%.
double hostStageProgress(const StageEvent& event) {
  const auto& bytes = event.bytes;
  switch (event.stage) {
    case Stage::FetchingManifest:
      return 0.40;
    case Stage::UploadSent:
      return 0.98;
    case Stage::LocalUpload:
      return 0.60;
    default:
      break;
  }
  if (event.image == Image::Filesystem) return 0.60;
  switch (event.stage) {
    case Stage::Downloading:
      return bytes && bytes->total > 0 ? 0.45 + bytes->percent() * 0.40 / 100 : 0.55;
    case Stage::WaitingForDownload:
      return 0.55;
    case Stage::UsingDownloaded:
      return 0.85;
    case Stage::Verifying:
      return 0.88;
    case Stage::Uploading:
      return bytes && bytes->total > 0 ? 0.90 + bytes->percent() * 0.08 / 100 : 0.93;
    default:
      return 0.60;
  }
}

}  // namespace halvo
