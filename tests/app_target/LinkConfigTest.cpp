/*
 * Checks the link settings object, its storage in an ini section, and the helpers that move text
 * in and out of the fixed-size fields of LinkRecord. The record is treated as raw memory as well
 * as named fields: tests compare it byte for byte or prefill it with a pattern to expose bytes
 * that were not set. Storage depends on the type field, since serial settings are written and read
 * only when it is 1.
 */
#include "app_target/source/LinkConfig.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(LinkConfig, ConstructedRecordIsFullyDefined) {
    CLinkConfig link;
    const LinkRecord* r = link.GetLinkRecord();
    EXPECT_EQ(r->transfer_size, 4096);
    EXPECT_EQ(r->packet_size, 1026);
    LinkRecord expected;
    // Clearing first also zeroes any padding, without which the memcmp below could differ although
    // every field matches.
    std::memset(&expected, 0, sizeof expected);
    expected.transfer_size = 4096;
    expected.packet_size = 1026;
    EXPECT_EQ(std::memcmp(r, &expected, sizeof expected), 0);
}

TEST(LinkConfig, SerialKeysOnlyWithTypeOne) {
    testsupport::TempDir dir;
    const CIniFile ini((dir / "korvane.ini").string());

    CLinkConfig serial;
    serial.SetDefault(9, LINK_BR_DFLT);
    serial.WriteConfig("s", ini);
    CLinkConfig usb;
    usb.SetDefault(10, LINK_LD_USER);
    // With type forced to 0 neither a type key nor serial keys are written, so section "u" does
    // not appear in the file.
    usb.GetLinkRecord()->type = 0;
    usb.WriteConfig("u", ini);
    const std::string written = testsupport::ReadFile(dir / "korvane.ini");
    EXPECT_EQ(written,
              "[s]\r\ntype=1\r\nport=1\r\nbaudrate=4\r\ndatabit=3\r\nparity=2\r\n"); // zeros need no key
    serial.WriteConfig("s", ini);
    EXPECT_EQ(testsupport::ReadFile(dir / "korvane.ini"), written); // nothing changed, nothing written

    struct Case {
        const char* contents;
        int type;
        int port; // what the record holds after reading into one whose serial fields were 5
        int parity;
    } cases[] = {
        {"[l]\r\nport=3\r\nparity=1\r\n", 0, 5, 5}, // no type: serial fields untouched
        {"[l]\r\ntype=1\r\n", 1, 0, 0},             // type 1 without keys: zeros
        {"[l]\r\ntype=1\r\nport=3\r\nparity=1\r\n", 1, 3, 1},
        {"[l]\r\ntype=2\r\nport=3\r\n", 2, 5, 5},
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(dir / "l.ini", c.contents);
        CLinkConfig link;
        LinkRecord* r = link.GetLinkRecord();
        // The value 5 separates the two outcomes: fields left alone stay 5, while keys missing
        // under type 1 become 0.
        r->port = r->baudrate = r->databit = r->parity = r->stopbit = r->ctrlflow = 5;
        EXPECT_EQ(link.ReadConfig("l", CIniFile((dir / "l.ini").string())), 1);
        EXPECT_EQ(r->type, c.type) << c.contents;
        EXPECT_EQ(r->port, c.port) << c.contents;
        EXPECT_EQ(r->parity, c.parity) << c.contents;
        EXPECT_EQ(r->packet_size, 1026) << c.contents; // sizes are never stored
    }
}

TEST(LinkRecord, LibraryWrittenFieldsStayWithinTheirBytes) {
    LinkRecord r;
    std::memset(&r, 0x55, sizeof r);

    SetLinkRecordInterfaceText(r, "USB_QVRM_DFU");
    // The field stores the character count minus one, so 12 characters give 11. That is why 255
    // shows 256 characters and -1 shows none.
    EXPECT_EQ(r.interface_length, 11);
    EXPECT_EQ(LinkRecordInterfaceText(r), "USB_QVRM_DFU");

    struct Case {
        int32_t length;
        std::size_t visible;
    } cases[] = {{-1, 0}, {-100, 0}, {255, 256}, {256, 256}, {0x7FFFFFFF, 256}};
    // Lengths outside the buffer are clamped on reading: negative ones give an empty text, and
    // large ones stop at 256.
    for (const Case& c : cases) {
        r.interface_length = c.length;
        EXPECT_EQ(LinkRecordInterfaceText(r).size(), c.visible) << c.length;
    }
    SetLinkRecordInterfaceText(r, std::string(300, 'i'));
    EXPECT_EQ(r.interface_length, 255);
    SetLinkRecordInterfaceText(r, "");
    EXPECT_EQ(LinkRecordInterfaceText(r), "");

    EXPECT_TRUE(SetLinkRecordDevicePath(r, "\\\\?\\USB#VID_1234&PID_5678#LOC&1-2#{guid}"));
    EXPECT_EQ(LinkRecordDevicePath(r), "\\\\?\\USB#VID_1234&PID_5678#LOC&1-2#{guid}");
    // The field has 1024 bytes including the terminator, so 1023 characters are kept and false
    // reports the cut.
    EXPECT_FALSE(SetLinkRecordDevicePath(r, std::string(1024, 'p'))); // cut: do not open it
    EXPECT_EQ(LinkRecordDevicePath(r), std::string(1023, 'p'));
    EXPECT_EQ(r.device_path[1023], '\0');
    // Without a terminator the reader must stop at the end of the field, not run on into the next
    // memory.
    std::memset(r.device_path, 'q', sizeof r.device_path); // a writer that left no terminator
    EXPECT_EQ(LinkRecordDevicePath(r).size(), 1024u);
}
