"""Looks: dark mode, a phone's width, and focus that shows where the keyboard is."""

import re

from selenium.webdriver.common.keys import Keys

from harness import ConsoleTest

PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}


def luminance(css_color):
    """0 (black) to 255 (white) for an "rgb(r, g, b)" or "rgba(...)" value."""
    r, g, b = (float(v) for v in re.findall(r"[\d.]+", css_color)[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class LayoutTest(ConsoleTest):
    def tearDown(self):
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def css(self, selector, prop):
        return self.driver.execute_script(
            "return getComputedStyle(document.querySelector(arguments[0])).getPropertyValue(arguments[1])", selector, prop
        )

    def test_dark_mode_at_a_phones_width(self):
        self.open("#/agent/default/chat")
        self.find("#chat-input").send_keys("calc 2^10", Keys.ENTER)
        self.wait_text(".msg.assistant .bubble", "The result is 1024.")
        self.assertGreater(luminance(self.css("body", "background-color")), 200)

        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.wait(lambda: luminance(self.css("body", "background-color")) < 40, "a dark background")
        self.assertGreater(luminance(self.css("body", "color")), 180)
        self.screenshot("console-chat-dark")

        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
        # Nothing sticks out sideways, and the composer fits the screen.
        self.wait(lambda: self.driver.execute_script("return document.documentElement.scrollWidth") <= PHONE["width"], "no sideways overflow")
        send = self.find("#send-button").rect
        self.assertLessEqual(send["x"] + send["width"], PHONE["width"])
        self.assertEqual(self.driver.execute_script("return getComputedStyle(document.querySelector('.agent-list')).flexDirection"), "row")
        self.screenshot("console-chat-phone")

    def test_keyboard_focus_is_visible(self):
        self.open("#/agent/default/hooks")
        self.wait_for("#hook-switch-tracing")
        body = self.find("body")
        body.send_keys(Keys.TAB)  # the first stop is the link that skips to the agent
        active = self.driver.switch_to.active_element
        self.assertEqual(active.get_attribute("class"), "skip-link")
        self.assertTrue(active.is_displayed())
        active.send_keys(Keys.TAB)
        active = self.driver.switch_to.active_element
        self.assertEqual(active.get_attribute("id"), "token-button")
        style = self.driver.execute_script("const s = getComputedStyle(arguments[0]); return [s.outlineStyle, s.outlineWidth]", active)
        self.assertEqual(style[0], "solid")
        self.assertNotEqual(style[1], "0px")
