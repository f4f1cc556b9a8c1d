// Moving the types that own an OS object: the same on every OS, around each
// OS's own close() or join().
#include <plat/file.hpp>
#include <plat/net.hpp>
#include <plat/os.hpp>

#include <utility>

namespace plat {

// Each move leaves the source holding -1, k_no_socket or null, so its destructor, close or join
// then does nothing.
WritableFile::WritableFile(WritableFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
    // The self-move check keeps close from releasing the very handle that is about to be taken
    // over.
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

WritableFile::~WritableFile() { (void)close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : m_socket(other.m_socket) { other.m_socket = k_no_socket; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        m_socket = other.m_socket;
        other.m_socket = k_no_socket;
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

Thread::Thread(Thread&& other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Assigning over a Thread that is still running blocks here until that thread finishes, as
        // the destructor does.
        join();
        m_state = other.m_state;
        other.m_state = nullptr;
    }
    return *this;
}
Thread::~Thread() { join(); }

}  // namespace plat
