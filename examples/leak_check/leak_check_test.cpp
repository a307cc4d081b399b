// A leak check in a user's own tests: every test runs inside a qv::LeakScope and fails, naming
// the call site, when a block it made is still live at its end. The second test leaks on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <qv/qv_memory.hpp>

class LeakChecked : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string &leak : scope_.leaks()) {
            ADD_FAILURE() << "leaked: " << leak;
        }
    }

  private:
    qv::LeakScope scope_;
};

char *copy_text(const char *text) {
    auto *copy = static_cast<char *>(qv::malloc(std::strlen(text) + 1));
    return std::strcpy(copy, text);
}

TEST_F(LeakChecked, ReleasesWhatItCopies) {
    char *copy = copy_text("released");
    EXPECT_STREQ(copy, "released");
    qv::free(copy);
}

TEST_F(LeakChecked, ForgetsToRelease) {
    char *copy = copy_text("forgotten");
    EXPECT_STREQ(copy, "forgotten");
}
