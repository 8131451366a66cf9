/*
 * Checks how the identity of a simulated unit is made from its IMEI and how an identity with a bad
 * field is reported. Derivation needs exactly 15 digits and leaves its output alone when it fails.
 * identity_problem returns an empty string for a good identity and otherwise a text naming the
 * field.
 */
#include "simulator/identity.h"

#include <gtest/gtest.h>

namespace {

TEST(Identity, DerivedFromTheImei) {
  sim::Identity id;
  ASSERT_TRUE(sim::identity_from_imei("861234567890999", &id));
  EXPECT_EQ(id.imei, "861234567890999");
  // The ICCID is 89860 plus the whole IMEI, the IMSI 46000 plus its last ten digits, and the
  // serial number MG plus its last thirteen.
  EXPECT_EQ(id.iccid, "89860861234567890999");
  EXPECT_EQ(id.imsi, "460004567890999");
  EXPECT_EQ(id.sn, "MG1234567890999");
  EXPECT_EQ(sim::identity_problem(id), "");
  // two IMEIs never share a derived identity
  sim::Identity other;
  ASSERT_TRUE(sim::identity_from_imei("861234567891000", &other));
  EXPECT_NE(other.iccid, id.iccid);
  EXPECT_NE(other.imsi, id.imsi);
  EXPECT_NE(other.sn, id.sn);
}

TEST(Identity, BadFormsAreRefused) {
  sim::Identity id;
  for (const char* imei : {"", "86123456789099", "8612345678909990", "86123456789099x"}) {
    SCOPED_TRACE(imei);
    EXPECT_FALSE(sim::identity_from_imei(imei, &id));
  }
  EXPECT_EQ(id.imei, sim::Identity().imei) << "untouched";

  struct Case {
    void (*change)(sim::Identity&);
    const char* problem;
  };
  const Case cases[] = {
      {[](sim::Identity& i) { i.iccid = "898600123"; }, "ICCID must be 19 or 20 digits"},
      {[](sim::Identity& i) { i.imsi = "46000123456789a"; }, "IMSI must be 15 digits"},
      {[](sim::Identity& i) { i.sn = ""; }, "serial number must be 1-31 characters"},
      {[](sim::Identity& i) { i.sn = "MG\"1"; }, "serial number must be printable, without quotes"},
  };
  for (const Case& c : cases) {
    sim::Identity i;
    c.change(i);
    EXPECT_EQ(sim::identity_problem(i), c.problem);
  }
}

}  // namespace
