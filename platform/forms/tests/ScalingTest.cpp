/*
 * Checks how a form's layout and font are scaled when the screen differs from the one the
 * description was designed for, and how MulDiv rounds. Each layout test sets the backend's
 * measures before creating the form, because scaling happens during creation.
 */
#include <gtest/gtest.h>

#include "Fixture.h"

namespace {

// Designed for 96 pixels per inch and a text height of 13, which are also the test backend's
// defaults.
const char* kLayout = R"(object Form: TTestForm
  ClientWidth = 578
  ClientHeight = 359
  Font.Height = -11
  PixelsPerInch = 96
  TextHeight = 13
  object Button1: TButton
    Left = 184
    Top = 320
    Width = 89
    Height = 33
  end
end
)";

TEST_F(FormsTest, NoScalingWhenTheTextHeightIsTheDesignedOne) {
  TTestForm* form = Create(kLayout);
  EXPECT_EQ(form->ClientWidth(), 578);
  EXPECT_EQ(form->ClientHeight(), 359);
  EXPECT_EQ(form->Button1->BoundsRect(), (TRect{184, 320, 184 + 89, 320 + 33}));
  EXPECT_EQ(form->Font().Height(), -11);
}

TEST_F(FormsTest, LayoutScalesByMeasuredTextHeight) {
  backend().textHeight = 16;
  TTestForm* form = Create(kLayout);
  // 578*16/13 = 711.4, 359*16/13 = 441.8, 184*16/13 = 226.5 -> 226 or 227
  EXPECT_EQ(form->ClientWidth(), 711);
  EXPECT_EQ(form->ClientHeight(), 442);
  EXPECT_EQ(form->Button1->Left(), 226);   // 226.46
  EXPECT_EQ(form->Button1->Top(), 394);    // 393.8
  EXPECT_EQ(form->Button1->Width(), 110);  // 109.5 rounds away from zero
  EXPECT_EQ(form->Button1->Height(), 41);  // 40.6
}

TEST_F(FormsTest, ScreenDensityScalesTheFontFirst) {
  backend().pixelsPerInch = 120;
  TTestForm* form = Create(kLayout);
  EXPECT_EQ(form->Font().Height(), -14);  // -11 * 120 / 96 = -13.75
  // The test backend's text height stays 13: no layout change follows.
  EXPECT_EQ(form->ClientWidth(), 578);
}

// Halves go away from zero in both directions: 1 * 1 / 2 = 0.5 gives 1, and -0.5 gives -1.
TEST(MulDiv, RoundsToNearest) {
  EXPECT_EQ(MulDiv(89, 16, 13), 110);
  EXPECT_EQ(MulDiv(-11, 120, 96), -14);
  EXPECT_EQ(MulDiv(1, 1, 2), 1);
  EXPECT_EQ(MulDiv(-1, 1, 2), -1);
  EXPECT_EQ(MulDiv(7, 13, 13), 7);
}

}  // namespace
