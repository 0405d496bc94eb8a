#include "platform/curl_options.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "testutil/outcome.h"

namespace velt::platform {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

TEST(CurlOptionsTest, TakenOptionsSucceed) {
  EasyPtr easy(curl_easy_init());
  ASSERT_NE(nullptr, easy);
  CurlOptions options(easy.get());
  VELT_CURL_SET(options, CURLOPT_URL, "http://127.0.0.1/api");
  VELT_CURL_SET(options, CURLOPT_NOSIGNAL, 1L);
  EXPECT_TRUE(testutil::Succeeded(options.Refusal()));
}

// The first refusal is kept with the option's name; a later one does not
// replace it, and the options after it are still tried.
TEST(CurlOptionsTest, FirstRefusalIsKeptByName) {
  EasyPtr easy(curl_easy_init());
  ASSERT_NE(nullptr, easy);
  // What this libcurl says to each refused value, asked directly.
  const CURLcode firstCode =
      curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "nope");
  ASSERT_NE(CURLE_OK, firstCode);
  ASSERT_NE(CURLE_OK, curl_easy_setopt(easy.get(), CURLOPT_MAXAGE_CONN, -1L));
  curl_easy_reset(easy.get());

  char errorText[CURL_ERROR_SIZE] = "";
  CurlOptions options(easy.get());
  VELT_CURL_SET(options, CURLOPT_NOSIGNAL, 1L);
  VELT_CURL_SET(options, CURLOPT_PROTOCOLS_STR, "nope");
  VELT_CURL_SET(options, CURLOPT_MAXAGE_CONN, -1L);
  VELT_CURL_SET(options, CURLOPT_ERRORBUFFER, errorText);
  const base::Error refusal = options.Refusal();
  ASSERT_TRUE(testutil::Failed(refusal));
  EXPECT_EQ(std::string("set CURLOPT_PROTOCOLS_STR: ") +
                curl_easy_strerror(firstCode),
            refusal.Text());
  EXPECT_FALSE(refusal.IsCancelled());
  // The error buffer, set after both refusals, was taken: a transfer that
  // cannot start writes its reason there.
  EXPECT_NE(CURLE_OK, curl_easy_perform(easy.get()));
  EXPECT_STRNE("", errorText);
}

}  // namespace
}  // namespace velt::platform
