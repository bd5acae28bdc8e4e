#pragma once

// Private to the facility: the map tells its watchers at once when an explicit entry changes.
namespace platform::serial {

// Lets every live SerialPortWatcher look at the map now, on the calling thread.
void PollWatchers();

} // namespace platform::serial
