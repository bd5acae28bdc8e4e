#pragma once

// The context help of the flash parameters dialog's controls: the text shown in an information box,
// or null for a control without help (the Pellix controls and the check boxes).
const char* FlashDlgHelpText(int controlId);
