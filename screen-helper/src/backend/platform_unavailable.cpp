// Stands in for the platform's capture where none is built: every start fails with "no_capture".
#include "screen-helper/src/backend/platform_source.h"

namespace velmora::helper::backend {
namespace {

class UnavailableSource final : public CaptureSource {
 public:
  explicit UnavailableSource(DiagnosticLog& log) : log_(log) {}
  std::string_view Name() const override { return "none"; }
  bool Supports(std::string_view codec) const override {
    return codec == "avc1.42E01F" || codec == "avc1.640028";
  }
  void Run(const StartRequest&, EventSender events, CommandReceiver) const override {
    log_.Failure("screen.helper.start_failed", "this build has no screen capture");
    events.Send(event::Started{std::unexpected(HelperErrorCode::kNoCapture)});
  }

 private:
  DiagnosticLog& log_;
};

}  // namespace

std::unique_ptr<const CaptureSource> MakePlatformSource(const PlatformSetup& setup) {
  return std::make_unique<UnavailableSource>(setup.log);
}

}  // namespace velmora::helper::backend
