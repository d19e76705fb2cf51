#ifndef WINDOWFIXTURE_H
#define WINDOWFIXTURE_H

// A test with its own root and the codec window mapped from the stand-in
// device there; the mapping is released after the test.

#include "QuendaPhyMemMgmt.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

class CWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        window = CQuendaPhyMemMgmt::InitInstance();
        ASSERT_NE(window->GetBase(), nullptr);
    }
    void TearDown() override { CQuendaPhyMemMgmt::ReleaseInstance(); }

    CTestRoot root;
    CQuendaPhyMemMgmt* window = nullptr;
};

#endif
