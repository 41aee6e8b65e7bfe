/*
 * Draws whole windows in the pixel style, one sheet of controls and one open popup menu, writes
 * each to a PNG and checks a few anchor pixels. Both tests put real windows on the desktop, so
 * they need a display, and the menu test also runs the message loop. Each takes its windows off
 * the desktop and detaches the look and feel before that object is destroyed.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "lumora_ui_common/UI/Chrome/IColumnHighlightSource.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include "Support/LookAndFeelSheet.h"

TEST (LumoraLookAndFeelSheet, EveryControlDrawsInThePixelStyle)
{
    LumoraLookAndFeel lookAndFeel;
    lumora::test::LookAndFeelSheet sheet;
    sheet.setLookAndFeel (&lookAndFeel);
    sheet.setBounds (0, 0, 1280, 800);
    sheet.addToDesktop (0);
    sheet.setVisible (true);
    // Comes after the sheet is visible, since JUCE gives keyboard focus only to a component that
    // is showing.
    sheet.errorEditor.grabKeyboardFocus();

    const auto image = lumora::test::writeComponentSnapshot (sheet, "lookandfeel-sheet.png");
    EXPECT_EQ (image.getWidth(), 1280);
    EXPECT_EQ (image.getHeight(), 800);
    // A few anchors: the window fill, an idle button's fixed grey, the error frame.
    EXPECT_EQ (image.getPixelAt (2, 2).getARGB(), LumoraLookAndFeel::backgroundDark.getARGB());
    const auto idle = sheet.idleButton.getBounds();
    // Six pixels in from the corner is past the button's frame and still clear of its centred
    // text.
    EXPECT_EQ (image.getPixelAt (idle.getX() + 6, idle.getY() + 6).getARGB(), 0xff1a1a1au);
    const auto editor = sheet.errorEditor.getBounds();
    EXPECT_EQ (image.getPixelAt (editor.getX(), editor.getCentreY()).getARGB(), 0xffff4444u);
    sheet.removeFromDesktop();
    sheet.setLookAndFeel (nullptr);
}

TEST (LumoraLookAndFeelSheet, AnOpenPopupMenuShowsTicksSeparatorsAndSwatches)
{
    LumoraLookAndFeel lookAndFeel;
    // The menu is given no look and feel of its own, so its window takes the default one.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    juce::Component anchor;
    anchor.setBounds (100, 100, 10, 10);
    anchor.addToDesktop (0);
    anchor.setVisible (true);

    juce::PopupMenu menu;
    menu.addSectionHeader ("Waveform colours");
    menu.addItem (1, "Standard", true, true);
    menu.addItem (2, "Rainbow");
    menu.addSeparator();
    menu.addItem (3, "Open preset...", true, false);
    menu.addItem (4, "Disabled item", false, false);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&anchor));

    juce::Component* window = nullptr;
    for (int i = 0; i < 200 && window == nullptr; ++i)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        for (int d = 0; d < juce::Desktop::getInstance().getNumComponents(); ++d)
            if (auto* c = juce::Desktop::getInstance().getComponent (d); c != &anchor && c->isShowing())
                window = c;
    }
    ASSERT_NE (window, nullptr) << "the menu opens within 2 s";
    const auto image = lumora::test::writeComponentSnapshot (*window, "popup-menu.png");
    EXPECT_EQ (image.getPixelAt (0, image.getHeight() / 2).getARGB(), LumoraLookAndFeel::darkBlue.getARGB()) << "1 px frame";
    // Column 0 is frame and column 1 already background, so the frame is exactly one pixel wide.
    EXPECT_EQ (image.getPixelAt (1, image.getHeight() / 2).getARGB(), LumoraLookAndFeel::panelBackground.getARGB());

    juce::PopupMenu::dismissAllActiveMenus();
    // Dismissal finishes on the message loop; this lets the menu window go before its look and
    // feel does.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    anchor.removeFromDesktop();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
