#include "internal/store/address.h"

#include <gtest/gtest.h>

namespace velmora::store {
namespace {

constexpr char kSpace[] =
    "the server address has a space, a control character or a non-ASCII letter; for a name with "
    "non-ASCII letters, type its punycode form (it starts with xn--)";
constexpr char kCanonical[] =
    "the IPv6 address must be written in its short canonical form, in brackets";
constexpr char kBrackets[] =
    "an IPv6 address in the server address must be in brackets, for example [2001:db8::1]";
constexpr char kIPv4[] =
    "an IPv4 address in the server address must be four numbers from 0 to 255, for example "
    "192.0.2.10";
constexpr char kHostName[] =
    "the host name may use only letters a-z, digits and hyphens, must not start or end a part "
    "with a hyphen, and must not end with a dot";
constexpr char kLeadingZeros[] =
    "the port in the server address must be a number without leading zeros";
constexpr char kPortRange[] = "the port in the server address must be from 1 to 65535";
constexpr char kPathChars[] =
    "the path of the server address may use only letters, digits and - . _ ~ / (no %, spaces or "
    "backslashes)";
constexpr char kPathParts[] =
    "the path of the server address must not have empty, \".\" or \"..\" parts";
constexpr char kScheme[] =
    "the server address must start with https:// (http:// is allowed only for localhost)";
constexpr char kHTTP[] =
    "http:// is allowed only for localhost, 127.0.0.1 and [::1]; use https:// for any other server";
constexpr char kLoopback[] =
    "the target must be 127.0.0.1, ::1 or localhost: the connector reaches the screen server on "
    "this computer only";
constexpr char kHostPort[] = "the target must be host:port, for example 127.0.0.1:5900";

struct Case {
  std::string in;
  std::string want;  // the normal form, or the refusal's text
};

void ExpectForms(const std::vector<Case>& cases,
                 base::Result<std::string> (*normalize)(std::string_view)) {
  for (const Case& c : cases) {
    const auto got = normalize(c.in);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
}

TEST(NormalizeServer, WrittenForms) {
  ExpectForms(
      {
          {"HTTPS://Link.EXAMPLE.com:443/", "https://link.example.com"},
          {"  https://link.example.com  ", "https://link.example.com"},
          {"https://link.example.com:8443", "https://link.example.com:8443"},
          {"https://link.example.com/Base/v_1~x/", "https://link.example.com/Base/v_1~x"},
          {"https://10.0.0.1:8443", "https://10.0.0.1:8443"},
          {"https://[2001:db8::1]", "https://[2001:db8::1]"},
          {"https://[::102:304]:9000/p", "https://[::102:304]:9000/p"},
          {"http://localhost:8080", "http://localhost:8080"},
          {"http://LOCALHOST:80/", "http://localhost"},
          {"http://[::1]:8080", "http://[::1]:8080"},
          {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
          {"https://a-b.c", "https://a-b.c"},
      },
      NormalizeServer);
}

TEST(NormalizeServer, Refusals) {
  ExpectForms(
      {
          {"", "the server address is empty"},
          {"   ", "the server address is empty"},
          {"https://a.example/" + std::string(2040, 'p'),
           "the server address is longer than 2048 characters"},
          {"https://a.example/a b", kSpace},  // the space text, not the path text
          {"https://bücher.example", kSpace},
          {"\thttps://a.example", kSpace},  // only blanks are cut
          {"https://a.example/?x=1",
           "the server address must not contain a query (?) or a fragment (#)"},
          {"https://a.example#top",
           "the server address must not contain a query (?) or a fragment (#)"},
          {"a.example", kScheme},
          {"ftp://a.example", kScheme},
          {"https://user:pw@a.example",
           "the server address must not contain a user name or a password (@)"},
          {"https://", "the server address has no host name"},
          {"https:///path", "the server address has no host name"},
          {"https://:443", "the server address has no host name"},
          {"https://[2001:db8::1", "the IPv6 address in the server address has no closing ]"},
          {"https://[2001:DB8::1]", kCanonical},
          {"https://[2001:db8:0:0:0:0:0:1]", kCanonical},
          {"https://[::1.2.3.4]", kCanonical},
          {"https://[::ffff:1.2.3.4]", kCanonical},
          {"https://[1.2.3.4]", kCanonical},
          {"https://[fe80::1%25eth0]", kCanonical},
          {"https://[::1]x", "the server address has text after the IPv6 address"},
          {"https://2001:db8::1", kBrackets},
          {"https://" + std::string(250, 'a') + ".com",
           "the host name in the server address is too long"},
          {"https://10.0.0.010", kIPv4},
          {"https://256.0.0.1", kIPv4},
          {"https://1.2.3", kIPv4},
          {"https://12345", kIPv4},
          {"https://a.example.", kHostName},
          {"https://-a.example", kHostName},
          {"https://a_b.example", kHostName},
          {"https://" + std::string(64, 'a') + ".example", kHostName},
          {"https://0.0.0.0",
           "the server address must not be the address for all interfaces (0.0.0.0 or ::)"},
          {"https://[::]",
           "the server address must not be the address for all interfaces (0.0.0.0 or ::)"},
          {"http://127.0.0.2", kHTTP},
          {"http://a.example", kHTTP},
          {"https://a.example:", kLeadingZeros},
          {"https://a.example:0443", kLeadingZeros},
          {"https://a.example:+1", kLeadingZeros},
          {"https://a.example:0", kPortRange},
          {"https://a.example:65536", kPortRange},
          {"https://a.example:99999999999", kPortRange},
          {"https://a.example/a%20b", kPathChars},
          {"https://a.example/a\\b", kPathChars},
          {"https://a.example/a//b", kPathParts},
          {"https://a.example/a/../b", kPathParts},
          {"https://a.example/./b", kPathParts},
          {"https://a.example//", kPathParts},
      },
      NormalizeServer);
}

TEST(NormalizeTarget, WrittenFormsAndRefusals) {
  ExpectForms(
      {
          {"127.0.0.1:5900", "127.0.0.1:5900"},
          {"LOCALHOST:5900", "localhost:5900"},
          {"[::1]:5900", "[::1]:5900"},
          {"[127.0.0.1]:5901", "127.0.0.1:5901"},
          {"192.168.1.5:5900", kLoopback},
          {"[::2]:5900", kLoopback},
          {"127.0.0.1:05900", kLeadingZeros},
          {"127.0.0.1:", kLeadingZeros},
          {"127.0.0.1:70000", kPortRange},
          {"127.0.0.1", kHostPort},
          {"::1:5900", kHostPort},
          {"[::1]", kHostPort},
          {"", kHostPort},
      },
      NormalizeTarget);
}

}  // namespace
}  // namespace velmora::store
