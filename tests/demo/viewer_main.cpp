// velmora-demo-viewer: a screen/1 viewer for scripts/demo and the tests, on a byte stream that
// the link server's viewer bridge joins to a screen/1 stream.
//
//   velmora-demo-viewer view --connect 127.0.0.1:PORT --png PATH [--move X,Y] [--within S]
//     says hello with the codecs it decodes, decodes the pictures until the first key picture,
//     saves it as PNG, judges its colours against the drawn test picture, and sends a pointer
//     move. One line per step; exit 0 only when the picture came and its colours match.
//   velmora-demo-viewer judge PICTURE.ppm
//     judges a picture from elsewhere (the VNC snapshot, turned into PPM) the same way.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd_posix.h"
#include "screen-helper/src/backend/x11/testing/decoder.h"
#include "tests/demo/picture.h"
#include "tests/screenpeers/fake_viewer.h"

namespace velmora::demo {
namespace {

using namespace std::chrono_literals;
using helper::backend::testing::DecodedPicture;
using helper::backend::testing::H264Decoder;
using Clock = std::chrono::steady_clock;

constexpr const char* kCodecs = "avc1.42E01F";

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "velmora-demo-viewer: %s\n", why.c_str());
  return 1;
}

base::Fd Dial(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) return {};
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A picture of the decoder as RGB rows, by BT.601 with limited range (as DecodedPicture::Mean).
std::vector<std::uint8_t> ToRgb(const DecodedPicture& p) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(p.width) * p.height * 3);
  const auto clamp = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (int row = 0; row < p.height; ++row) {
    for (int col = 0; col < p.width; ++col) {
      const std::size_t chroma = static_cast<std::size_t>(row / 2) * (p.width / 2) + col / 2;
      const double luma = 1.164 * (p.y[static_cast<std::size_t>(row) * p.width + col] - 16);
      const double cb = p.u[chroma] - 128;
      const double cr = p.v[chroma] - 128;
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(row) * p.width + col) * 3];
      out[0] = clamp(luma + 1.596 * cr);
      out[1] = clamp(luma - 0.392 * cb - 0.813 * cr);
      out[2] = clamp(luma + 2.017 * cb);
    }
  }
  return rgb;
}

// RGB rows as a PNG file, through libavcodec's PNG encoder.
std::optional<std::string> SavePng(const std::string& path, int width, int height,
                                   const std::vector<std::uint8_t>& rgb) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return "libavcodec has no PNG encoder";
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = AVRational{1, 1};
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return "the PNG encoder did not open";
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_RGB24;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return "no frame buffer";
  for (int row = 0; row < height; ++row) {
    std::copy_n(&rgb[static_cast<std::size_t>(row) * width * 3], width * 3,
                frame->data[0] + static_cast<std::ptrdiff_t>(row) * frame->linesize[0]);
  }
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 ||
      avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
    return "the PNG encoder failed";
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(packet->data), packet->size);
  if (!out.flush()) return "cannot write " + path;
  return std::nullopt;
}

Sampler RgbSampler(int width, const std::vector<std::uint8_t>& rgb) {
  return [width, &rgb](int x, int y, int w, int h) {
    double sum[3] = {0, 0, 0};
    for (int row = y; row < y + h; ++row) {
      for (int col = x; col < x + w; ++col) {
        for (int c = 0; c < 3; ++c)
          sum[c] += rgb[(static_cast<std::size_t>(row) * width + col) * 3 + c];
      }
    }
    const double n = static_cast<double>(w) * h;
    return Rgb{static_cast<std::uint8_t>(std::lround(sum[0] / n)),
               static_cast<std::uint8_t>(std::lround(sum[1] / n)),
               static_cast<std::uint8_t>(std::lround(sum[2] / n))};
  };
}

int View(const std::string& address, const std::string& png,
         std::optional<std::pair<int, int>> move, std::chrono::seconds within) {
  base::Fd fd = Dial(address);
  if (fd.Get() < 0) return Fail("cannot connect to " + address);
  const int sock = fd.Get();
  screenpeers::FakeViewer viewer(
      [sock](std::vector<std::uint8_t> frame) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
          const ssize_t n = ::send(sock, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      },
      [sock](std::chrono::milliseconds timeout) -> std::optional<std::vector<std::uint8_t>> {
        pollfd readable{sock, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> bytes(65536);
        const ssize_t n = ::recv(sock, bytes.data(), bytes.size(), 0);
        if (n <= 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
      });

  const auto said = Clock::now();
  const auto until = said + within;
  const auto left = [&] {
    return std::max(0ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  viewer.Hello(kCodecs, "");
  Say(fmt::format("hello sent codecs={}", kCodecs));
  // The connector may end the session before it greets the viewer.
  std::optional<screenproto::Message> hello;
  while (!hello) {
    auto message = viewer.Next(left());
    if (!message) return Fail("no hello from the connector " + viewer.Violation());
    if (message->Name == "state" && *message->Text("state") == "ended") {
      return Fail("the connector ended the session: " + *message->Text("reason"));
    }
    if (message->Name == "hello") hello = std::move(message);
  }
  const std::int64_t width = hello->Int("width").value_or(0);
  const std::int64_t height = hello->Int("height").value_or(0);
  Say(fmt::format("hello codec={} size={}x{} pointer={}", *hello->Text("codec"), width, height,
                  hello->Bool("pointer").value_or(false) ? "yes" : "no"));

  H264Decoder decoder;
  std::optional<DecodedPicture> picture;
  while (!picture) {
    const auto message = viewer.Next(left());
    if (!message) return Fail("no key picture in time " + viewer.Violation());
    if (message->Name == "state") {
      Say("state " + *message->Text("state"));
      if (*message->Text("state") == "ended") {
        return Fail("the connector ended the session: " + *message->Text("reason"));
      }
      continue;
    }
    if (message->Name != "video") continue;
    auto decoded = decoder.Decode(message->Data());
    if (!decoded) return Fail(decoded.error().Message());
    if (!decoded->empty() && message->Bool("key") == true) picture = std::move(decoded->back());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - said);
  Say(fmt::format("picture {}x{} key after {} ms", picture->width, picture->height, took.count()));
  const std::vector<std::uint8_t> rgb = ToRgb(*picture);
  if (auto failed = SavePng(png, picture->width, picture->height, rgb)) return Fail(*failed);
  Say("saved " + png);
  const Judgement judged = Judge(picture->width, picture->height, RgbSampler(picture->width, rgb));
  Say(fmt::format("colours found {} drawn {} match {}", judged.found, DrawnColours(),
                  judged.match ? "yes" : "no"));

  if (move) {
    // Twice, a moment apart: the first move may meet a pointer that is already there.
    for (const int nudge : {1, 0}) {
      viewer.Send("pointer", {{"x", std::int64_t{move->first + nudge}},
                              {"y", std::int64_t{move->second + nudge}},
                              {"buttons", std::int64_t{0}},
                              {"wheel", std::int64_t{0}}});
      (void)viewer.Next(300ms);
    }
    Say(fmt::format("pointer sent {} {}", move->first, move->second));
  }
  return judged.match ? 0 : 1;
}

// A binary PPM (P6, 8 bits) as RGB rows.
int JudgeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int depth = 0;
  in >> magic >> width >> height >> depth;
  in.get();
  if (!in || magic != "P6" || width <= 0 || height <= 0 || depth != 255) {
    return Fail(path + " is not an 8-bit binary PPM");
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  if (!in) return Fail(path + " ends early");
  const Judgement judged = Judge(width, height, RgbSampler(width, rgb));
  Say(fmt::format("colours found {} drawn {} match {}", judged.found, DrawnColours(),
                  judged.match ? "yes" : "no"));
  return judged.match ? 0 : 1;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  constexpr const char* kUsage =
      "usage: velmora-demo-viewer view --connect HOST:PORT --png PATH [--move X,Y] [--within S]\n"
      "       velmora-demo-viewer judge PICTURE.ppm\n";
  if (args.size() == 2 && args[0] == "judge") return JudgeFile(args[1]);
  if (args.empty() || args[0] != "view" || args.size() % 2 == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string address;
  std::string png;
  std::optional<std::pair<int, int>> move;
  std::chrono::seconds within = 30s;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& value = args[i + 1];
    if (args[i] == "--connect") {
      address = value;
    } else if (args[i] == "--png") {
      png = value;
    } else if (args[i] == "--move") {
      int x = 0;
      int y = 0;
      if (std::sscanf(value.c_str(), "%d,%d", &x, &y) != 2) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      move = std::pair{x, y};
    } else if (args[i] == "--within") {
      within = std::chrono::seconds(std::stoi(value));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (address.empty() || png.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return View(address, png, move, within);
}

}  // namespace
}  // namespace velmora::demo

int main(int argc, char** argv) { return velmora::demo::Main(argc, argv); }
