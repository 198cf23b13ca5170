// The checked readers a reload uses agree with the start-up readers on a good
// file, and what they read replaces the list in force in one step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/directory/hall_rights.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// Reads one file with both readers and checks that they agree, then swaps the checked list into an
// empty list in force, then reads a missing file.
TEST(HallRightsChecked, AGoodFileReadsAsAtStartUpAndReplacesTheListInForce) {
    test::TempDir dir;
    // The file mixes a comment line, CRLF line ends, a section name in upper case and a quoted
    // value with blanks around "=", so the agreement covers each of these forms; NUMBER=2
    // announces the two entries.
    const std::string path =
        dir.Write("yytqx.conf",
                  "; hall rights\r\n[yytqx]\r\nNUMBER=2\r\n\r\n"
                  "[yytqx_1]\r\ndomain=WSYYT\r\nname=HALL_QUERY\r\ntype=01\r\ncs=1\r\ndesc=q\r\n"
                  "[YYTQX_2]\r\nDomain = \"WSYYT\"\r\nname=HALL_TRADE\r\ntype=2\r\ncs=3\r\n");
    PTRLIST* lax = NewPtrList();
    PTRLIST* checked = NewPtrList();
    ASSERT_EQ(LoadHallRights(path.c_str(), lax), 1);
    std::string why;
    // Both readers return 1 on success; the checked one also writes its reason into why, which the
    // assertion prints if it fails.
    ASSERT_EQ(LoadHallRightsChecked(path.c_str(), checked, &why), 1) << why;
    EXPECT_EQ(checked->ops->GetCount(checked), 2);
    EXPECT_TRUE(SameHallRights(lax, checked));

    PTRLIST* in_force = NewPtrList();
    UserRightRecord r;
    memset(&r, 0, sizeof r);
    snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "WSYYT");
    snprintf(r.ServiceName, sizeof r.ServiceName, "HALL_TRADE");
    snprintf(r.ServiceType, sizeof r.ServiceType, "2");
    r.Level = '3';
    // The fresh list in force is empty, so this record, which matches the file's second entry, is
    // not yet a hall right.
    EXPECT_FALSE(IsHallRight(in_force, r));
    // After the swap the list in force holds what checked held, and checked holds the entries that
    // were in force before.
    ReplaceHallRights(in_force, checked);
    EXPECT_TRUE(IsHallRight(in_force, r));
    EXPECT_EQ(checked->ops->GetCount(checked), 0);  // the replaced (empty) entries

    // A missing file is an empty list, as at start-up.
    EXPECT_EQ(LoadHallRightsChecked((dir / "none.conf").c_str(), checked, &why), 1);
    EXPECT_EQ(checked->ops->GetCount(checked), 0);
    for (PTRLIST* l : {lax, checked, in_force}) DeletePtrList(l, kPtrListFreeItems);
}

TEST(MailboxFile, NamesArePaddedAndAMissingFileHasNone) {
    test::TempDir dir;
    std::string names, why;
    ASSERT_EQ(CheckMailboxFile(dir.Write("m.dat", "[mailbox]\nnumber=3\n3=C\n2=信箱12\n1= A1 \n"),
                               &names, &why),
              1)
        << why;
    // Names come out in the order of their keys 1, 2, 3, not their order in the file, with the
    // blanks around " A1 " dropped and each name padded with spaces.
    EXPECT_EQ(names, std::string("A1      ") + "信箱12  " + "C       ");
    ASSERT_EQ(CheckMailboxFile(dir / "none.dat", &names, &why), 1);
    EXPECT_EQ(names, "");
    // Section and key names match whatever their case; a negative count fails with 0.
    EXPECT_EQ(CheckMailboxFile(dir.Write("n.dat", "[MailBox]\nNumber=-1\n"), &names, &why), 0);
    // The reason names the file, the line number and the line's text as written.
    EXPECT_NE(why.find("n.dat line 2: Number=-1"), std::string::npos) << why;
}

}  // namespace
}  // namespace tarn
