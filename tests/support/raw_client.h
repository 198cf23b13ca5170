// Test support: a client of the gateway's client and manager ports written from
// the protocol's tables (tests/support/client_frames.h): the challenge, the
// login, enciphered frames both ways, and the relay token of its session.
#pragma once

#include <string>

namespace tarn::test {

class RawClient {
  public:
    // Connects to 127.0.0.1:port; see connected().
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Reads up to n bytes, each wait at most `seconds`; fewer at a close.
    std::string Read(size_t n, int seconds = 20);
    // Writes all of `bytes`; false when the connection refused part of them.
    bool Write(const std::string& bytes);

    // Reads the challenge and logs in with `type` ("E0", or "E8" with the
    // registration's domain and name in `extra`), the response and `extra`
    // padded to 86. Returns the deciphered login reply (type, flag and fields),
    // or "" when none came (a refusal closes the connection without one, or
    // answers in plain text that does not decipher).
    std::string Login(const std::string& user, const std::string& password,
                      const std::string& type = "E0", const std::string& extra = "TESTCLI 1.00.00",
                      int seconds = 20);
    // Login "E0" answered with "E1" and flag 'S'; session_id() then holds the
    // session's SessionId.
    bool LoginAccepted(const std::string& user, const std::string& password,
                       const std::string& extra = "TESTCLI 1.00.00", int seconds = 20);
    // Sends "E2" and waits up to 10 s for the gateway to close the session.
    void Logout();

    // Sends one frame of `body` enciphered with the session key.
    bool Send(const std::string& body);
    // Receives one enciphered frame; its plain body, or "" when none came whole
    // within `seconds` or it does not decipher.
    std::string Receive(int seconds = 20);
    // The flag byte of the frame Receive read last.
    char last_flag() const { return last_flag_; }

    // The relay token for a connection to the online hall whose local end is
    // `addr`:`port`.
    std::string HallToken(int port, const std::string& addr = "127.0.0.1") const;
    const std::string& session_id() const { return session_id_; }
    const std::string& challenge() const { return challenge_; }
    const std::string& key() const { return key_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    char last_flag_ = 0;
    std::string user_, challenge_, key_, session_id_;
};

}  // namespace tarn::test
