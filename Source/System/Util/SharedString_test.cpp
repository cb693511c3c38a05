#include "System/Util/SharedString.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Zentrova::Util {
namespace {

TEST(SharedString, EmptyAndNull) {
    SharedString empty;
    EXPECT_STREQ(empty.Text(), "");
    EXPECT_FALSE(empty.HasBlock());
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_TRUE(empty.Empty());

    SharedString fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ(fromNull.Text(), "");
    EXPECT_TRUE(fromNull.HasBlock());  // an empty copy
    EXPECT_EQ(fromNull.UseCount(), 1u);

    SharedString borrowedNull = SharedString::Borrow(nullptr);
    EXPECT_STREQ(borrowedNull.Text(), "");
    EXPECT_FALSE(borrowedNull.HasBlock());
}

TEST(SharedString, LiteralCopiesShareThePointer) {
    static const char kLiteral[] = "literal";
    SharedString a = SharedString::Borrow(kLiteral);
    SharedString b(a);
    SharedString c;
    c = a;
    for (const SharedString* s : {&a, &b, &c}) {
        EXPECT_EQ(s->Text(), kLiteral);
        EXPECT_FALSE(s->HasBlock());
        EXPECT_EQ(s->UseCount(), 0u);
    }
    EXPECT_EQ(a.Length(), 7u);
}

TEST(SharedString, CopiesShareOneCountedBlock) {
    std::string source = "shared text";
    auto* first = new SharedString(source.c_str());
    EXPECT_NE(first->Text(), source.c_str());  // a copy of its own
    source[0] = 'X';
    EXPECT_STREQ(first->Text(), "shared text");
    EXPECT_EQ(first->UseCount(), 1u);

    auto* second = new SharedString(*first);
    EXPECT_EQ(first->UseCount(), 2u);
    EXPECT_EQ(second->Text(), first->Text());

    // Releasing both frees the block once (the sanitizer reports a double free or a leak).
    delete first;
    EXPECT_EQ(second->UseCount(), 1u);
    EXPECT_STREQ(second->Text(), "shared text");
    delete second;
}

TEST(SharedString, AssignmentKeepsCountsRight) {
    SharedString a("alpha");
    SharedString& alias = a;
    a = alias;  // to itself
    EXPECT_EQ(a.UseCount(), 1u);
    EXPECT_STREQ(a.Text(), "alpha");

    SharedString b("beta");
    SharedString c(b);
    EXPECT_EQ(b.UseCount(), 2u);
    c = a;  // c lets go of beta and takes alpha
    EXPECT_EQ(b.UseCount(), 1u);
    EXPECT_EQ(a.UseCount(), 2u);
    EXPECT_EQ(c.Text(), a.Text());

    SharedString d(a);
    d = c;  // the same block on both sides
    EXPECT_EQ(a.UseCount(), 3u);

    SharedString moved(std::move(d));
    EXPECT_EQ(a.UseCount(), 3u);
    EXPECT_STREQ(d.Text(), "");  // NOLINT(bugprone-use-after-move): a moved-from string is empty
    EXPECT_FALSE(d.HasBlock());
    b = std::move(moved);
    EXPECT_EQ(a.UseCount(), 3u);
    EXPECT_STREQ(b.Text(), "alpha");

    std::vector<SharedString> many(10, a);
    EXPECT_EQ(a.UseCount(), 13u);
    many.clear();
    EXPECT_EQ(a.UseCount(), 3u);
}

}  // namespace
}  // namespace Zentrova::Util
