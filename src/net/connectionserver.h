#pragma once

#include "common/filedescriptor.h"

#include "flightdata/flightrecord.h"
#include "formats/framefields.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <set>
#include <vector>

namespace zavrix {

class ClientConnection;
class ErrorReporter;
class FlightDataState;
class Listener;
class SocketPoller;

// The TCP data service: the socket array ZvxSock (element 0 the listener, 1 and up the client
// connections), the connection count and the frame sender BlowItOutYourTCPIPPort.
//
// A client that sends exactly "X" gets the simulator-active flag as two bytes, FF FF for true
// and 00 00 for false; anything else that arrives gets one data frame of the selected memory
// model's record copy. Everything runs on the thread that owns this object.
class ConnectionServer : public QObject {
    Q_OBJECT
public:
    // Element indexes are 16-bit; more connections than this are refused.
    static constexpr int kMaxConnections = 32767;
    // After a failed accept that is not a lack of descriptors, accepting resumes after this.
    static constexpr int kAcceptRetryMs = 250;
    // Connection requests the kernel queues for us. Qt's default of 50 overflows in a burst of
    // panels starting together while a tick runs; the overflow then waits seconds for the
    // kernel's retransmissions. The kernel caps this at net.core.somaxconn.
    static constexpr int kListenBacklog = 4096;
    // The last line of the report of a port below 1024 refused for want of the capability. It
    // speaks of the window's Port box, so the headless report says it another way.
    static constexpr const char* kPortBoxAdvice = "Or type a port from 1024 up in the Port box.";

    ConnectionServer(FlightDataState& state, ErrorReporter& reporter, QObject* parent = nullptr);
    ~ConnectionServer() override;

    // Click on the "Transmit TCP/IP" box. Ticked: fill host info, listen on the port the text
    // gives. Unticked: stop listening and close every client. A failed listen reports and emits
    // listenFailed().
    void setTransmit(bool ticked, const QString& portText);
    // Shutdown: every connection and the listener.
    void closeAll();

    int connectionCount() const { return m_connectionCount; }
    bool isListening() const;
    quint16 listeningPort() const;

    // Builds one frame from the record copy of the selected memory model and sends it on the
    // connection with the given element index. A failure is reported and the program goes on.
    void BlowItOutYourTCPIPPort(int elementIndex);

    // Frames handed to connections since the start.
    quint64 framesSent() const { return m_framesSent; }
    // The element indexes of the open connections, in rising order.
    QList<int> openElements() const;
    // The element of the connection whose client uses this port; 0 when there is none.
    int elementForPeerPort(quint16 peerPort) const;

    // Limits, lowered by tests to reach them quickly.
    void setMaxConnections(int count) { m_maxConnections = count; }
    void setMaxPendingBytes(qint64 bytes) { m_maxPendingBytes = bytes; }
    // Sending the last frame again while record, layout and flag are unchanged (on by default);
    // off, every request builds its frame from scratch.
    void setFrameReuse(bool reuse) { m_frameReuse = reuse; }

signals:
    void hostInfoChanged(const QString& hostName, const QString& ipAddress); // labels 7 and 8
    void connectionCountChanged(int count);                                  // label 10
    void listeningChanged(bool listening, quint16 port);
    void listenFailed(); // the window unticks the box

private:
    void startListening(const QString& portText);
    void stopListening();
    void failListen(const QString& why);
    void closeClients();
    void setConnectionCount(int count);

    void onConnectionRequest(qintptr descriptor);
    void onDataArrived(ClientConnection* connection, const QByteArray& data);
    void onConnectionClosed(ClientConnection* connection);
    void onAcceptError();
    void resumeAccepting();
    // Accepts and closes every waiting connection on the reserve descriptor. True when the
    // queue is empty and the reserve is held again.
    bool refuseWaitingConnections();
    void closeElement(int elementIndex);
    ClientConnection* connectionAt(int elementIndex) const;
    void buildFrame();

    FlightDataState& m_state;
    ErrorReporter& m_reporter;
    Listener* m_listener;
    // Every client socket is watched here, so idle clients cost the event loop nothing.
    SocketPoller* m_poller;
    // Index = element index; element 0 (the listener) is kept apart and its slot stays empty.
    std::vector<ClientConnection*> m_elements{nullptr};
    std::set<int> m_freeElements; // below m_elements.size(), for the lowest-free choice
    int m_connectionCount = 0;
    quint64 m_framesSent = 0;
    int m_maxConnections = kMaxConnections;
    qint64 m_maxPendingBytes;
    quint16 m_port = 0;
    bool m_acceptPaused = false;
    bool m_reportShowing = false;
    QTimer m_acceptRetry;
    // A descriptor held back so that, when the process has none left, a waiting connection can
    // still be accepted and closed at once instead of hanging in the listen queue.
    FileDescriptor m_reserveDescriptor;
    FrameFields m_frameFields;
    // What the frame in m_frameFields was built from.
    struct BuiltFrame {
        FlightRecord record;
        RecordLayout layout;
        bool simActive;
    };
    std::optional<BuiltFrame> m_builtFrame;
    bool m_frameReuse = true;
};

} // namespace zavrix
