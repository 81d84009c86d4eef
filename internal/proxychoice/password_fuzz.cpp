// A password put into a proxy address: the address reads back unchanged, keeps its scheme, host
// and port whatever the password holds, and its user information decodes to the user and the
// password exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/proxychoice/proxy.h"

namespace {

using velmora::proxychoice::NormalizeProxy;
using velmora::proxychoice::ProxyURL;

constexpr std::string_view kAddresses[] = {
    "http://alice@proxy.example:3128",
    "socks5h://al%40ice@[fd00::1]:1080",
    "https://bob@10.0.0.5",
    "socks5://c%3Aarol@proxy:1",
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Plain percent-decoding; aborts on a broken escape.
std::string Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0) std::abort();
    out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
    i += 2;
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" void VelmoraFuzzSeeds(void (*add)(const uint8_t*, size_t)) {
  using namespace std::literals;
  for (const std::string_view seed : {"\0s3cret"sv, "\1p@ss:w/rd#1"sv, "\2%41%"sv,
                                      "\3a b\tc\n\x80\xff"sv, "\0@proxy.other:99/"sv}) {
    add(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view address = kAddresses[data[0] % std::size(kAddresses)];
  const std::string_view password(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto proxy = NormalizeProxy(address);
  Check(proxy.has_value());
  const auto with = velmora::proxychoice::WithPassword(*proxy, password);
  if (!with) {
    // Refused only when the address would not fit the proxy file.
    Check(proxy->Text().Size() + 1 + password.size() * 3 > velmora::proxychoice::kMaxProxyText);
    return 0;
  }
  const auto again = NormalizeProxy(with->Text().View());
  Check(again.has_value());
  Check(again->Text().View() == with->Text().View());
  Check(again->Scheme() == proxy->Scheme() && again->Host() == proxy->Host() &&
        again->Port() == proxy->Port());
  Check(velmora::proxychoice::UserInfoOf(*again).password);
  const std::string_view text = with->Text().View();
  const std::size_t start = text.find("://") + 3;
  const std::string_view userinfo = text.substr(start, text.rfind('@') - start);
  const std::size_t colon = userinfo.find(':');
  Check(colon != std::string_view::npos);
  const std::string_view old_text = proxy->Text().View();
  const std::size_t old_start = old_text.find("://") + 3;
  Check(Decode(userinfo.substr(0, colon)) ==
        Decode(old_text.substr(old_start, old_text.rfind('@') - old_start)));
  Check(Decode(userinfo.substr(colon + 1)) == password);
  return 0;
}
