// Serial peers of the IC card reader library, each on the master side of a pseudo-terminal:
// a T=1 card reader with a small ISO 7816-4 card behind it, a host computer speaking the
// link frames, and a modem answering the AT dialogue. They build their bytes from the
// protocol tables on their own side, so they catch the library's framing mistakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardrw_peers {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal pair. The peer talks on master(); the library opens slave_path().
// The peer keeps one descriptor of the slave open itself, so the master never reads EIO
// while the library's port is closed.
class Pty {
  public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool Open();  // false when no pseudo-terminal could be had
    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }

    // Reads one byte within timeout_ms: 1 read, 0 time-out, -1 error.
    int ReadByte(uint8_t* b, int timeout_ms) const;
    bool Write(const Bytes& bytes) const;
    // Closes the master side: the library's port then fails as a pulled line does.
    void CloseMaster();
    // Reads until `count` bytes or `timeout_ms` of silence; returns what came.
    Bytes ReadSome(size_t count, int timeout_ms) const;

  private:
    int master_ = -1;
    int slave_keep_ = -1;
    std::string slave_path_;
};

// ISO 7816-4 card model: transparent files selected by identifier, one record file,
// a PIN, challenges and a toy authentication. Any class byte is accepted.
class CardModel {
  public:
    CardModel();
    // Runs one command message; returns the reply data followed by SW1 SW2.
    Bytes Process(const Bytes& apdu);

    std::map<uint16_t, Bytes> files;       // transparent files (0x3F00 and 0x0015 at start)
    std::vector<Bytes> records;            // records of file 0x0016
    Bytes pin = {'1', '2', '3', '4'};
    Bytes last_key;                        // set by the send-key command (80 F4)
    int extra_reply_bytes = 0;             // a faulty card: read replies carry this much more
  private:
    uint16_t selected_ = 0x3F00;
    uint8_t challenge_counter_ = 0;
};

// One block as the reader saw it.
struct Block {
    uint8_t nad = 0, pcb = 0;
    Bytes inf;
    bool lrc_ok = true;
};

// Faults the reader can play, each once, in the order queued.
enum class ReaderFault {
    kAskRepeat,     // answer the next information block with a repeat request (PCB 0x81)
    kDamageLrc,     // send the next reply with a wrong LRC
    kWrongNad,      // answer the next resynchronisation with NAD 0x22 instead of 0x21
    kSilent,        // do not answer the next block at all
    kForcedReply,   // answer the next information block with `forced_inf` (no card involved)
};

// The reader: a thread that reads blocks from the master side and answers them.
class ReaderPeer {
  public:
    explicit ReaderPeer(const Pty& pty) : pty_(pty) {}
    ~ReaderPeer() { Stop(); }
    void Start();
    void Stop();

    void QueueFault(ReaderFault f, const Bytes& forced_inf = {});
    std::vector<Block> Received();  // every block received so far, oldest first
    void ClearReceived();

    CardModel card;                                   // touch only while no command runs
    Bytes atr = {0x3B, 0x02, 0x14, 0x50};
    Bytes version = {'S', 'I', 'M', '-', 'R', 'D', 'R', ' ', '1', '.', '0'};

  private:
    void Run();
    bool ReadBlock(Block* b);
    void SendBlock(uint8_t nad, uint8_t pcb, const Bytes& inf, bool damage_lrc);
    Bytes Answer(const Block& b);

    const Pty& pty_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Block> received_;
    std::deque<std::pair<ReaderFault, Bytes>> faults_;
    Block last_reply_;
    bool unanswered_ = false;  // the last information block got no reply (kSilent)
    Block unanswered_block_;
};

// Link frame kinds, from the line format: 0 four decimal digits, 1 ETX-ended,
// 2 ISO 8583 (no length field), 3 two binary length bytes.
Bytes BuildLinkFrame(int kind, const Bytes& data, bool damage_lrc = false);

// The host computer at the other end of the link. Calls block (bounded by time-outs)
// and are meant to run on a thread of their own while the library works on the port.
class HostPeer {
  public:
    explicit HostPeer(const Pty& pty) : pty_(pty) {}
    int wait_ms = 3000;  // how long to wait for the library's next byte

    // Receives frames the library sends: answers NAK to the first `naks` frames, then ACK.
    // Stores the data of the last frame and every raw frame. False on a time-out.
    bool ReceiveFrame(int kind, int naks, Bytes* data);
    std::vector<Bytes> raw_frames;     // each as seen on the line, STX to LRC
    std::vector<bool> lrc_good;        // per raw frame: its LRC checked out

    // Sends one frame to a receiving library. `library_polls`: the library sends ENQ and
    // this side answers ACK (or STX right away with `stx_answers_enq`); else this side sends
    // ENQ and waits for the library's ACK. The first `bad_lrc` sendings carry a wrong LRC.
    // Returns the number of NAKs received, or -1 when the library never acknowledged.
    int SendFrame(int kind, const Bytes& data, bool library_polls, int bad_lrc = 0,
                  bool stx_answers_enq = false);

  private:
    const Pty& pty_;
};

// The modem: waits for "ATH\r", rings, waits for "ATA\r" and answers with `answer`
// (which should contain '0' for a connection). Everything received is kept.
class ModemPeer {
  public:
    explicit ModemPeer(const Pty& pty) : pty_(pty) {}
    // One incoming call. False when the library's commands did not come in time.
    bool AnswerCall(const Bytes& ring, const Bytes& answer);
    Bytes received;

  private:
    bool WaitFor(const std::string& text, int timeout_ms);
    const Pty& pty_;
};

}  // namespace cardrw_peers
