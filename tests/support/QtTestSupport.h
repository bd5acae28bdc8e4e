#pragma once

#include <QApplication>

#include <functional>
#include <memory>

namespace testsupport {

// The application object of a window test (one at a time): a suite makes it in SetUpTestSuite and
// drops it in TearDownTestSuite.
std::unique_ptr<QApplication> MakeTestApplication(const char* name);

// Runs `act` on the modal window once one is open (in the loop of the call that opens it). None opening
// within a few seconds fails the test, and so does a window still open a few seconds after `act` (it is
// rejected), so no test hangs. An `act` may call WhenModal for the window that comes next.
void WhenModal(std::function<void(QWidget*)> act);

// A turn of a window test's loop: the Qt loop runs for a slice; returns done().
bool ProcessEventsTurn(const std::function<bool()>& done);

} // namespace testsupport
