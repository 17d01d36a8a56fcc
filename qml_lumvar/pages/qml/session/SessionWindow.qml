import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The session's window, up while the session is with its peer: on the
// joining side the peer's desktop with the toolbar that asks for it, takes
// control and shares the clipboard; on the sharing side the notice of
// being viewed with its stops. Both have the chat and "End session".
// Its words are labels, which assistive tools read, as on every page.
Window {
    id: window
    objectName: "sessionWindow"
    property var node
    // The session's file transfers, listed under the status line.
    property var transfers: null
    // The talk plug-in's notices and camera offers, shown by the video
    // controls.
    property var videoMessages: null
    // The joining side's sessions are "ss.<n>_c".
    readonly property bool client: /_c\.?$/.test(String(rootPath))
    property string status: ""
    property bool inSession: false
    property bool endedHere: false
    property string code: ""
    // The desk's account, as the server names the session's owner: the
    // joining side's partner.
    property string partner: ""
    property int timestamp: 0
    property var chatLines: []
    property bool chatShown: true
    property bool linkDown: false
    // The joining side's first view of the desktop: its node's name, its
    // frame and state.
    property string viewId: ""
    property string desktopPath: ""
    property bool viewing: false
    property bool controlling: false
    property bool viewClipboard: false
    property bool requested: false
    // The peer's desktop one pixel to one, scrolled, in place of fitted.
    property bool actualSize: false
    // The sharing side's running stream: its node's name and control.
    property string streamId: ""
    property bool streamControl: false
    property bool streamClipboard: false

    // The first view of the session's desktop that has a frame.
    function firstView(desktop) {
        var views = desktop && desktop.view ? desktop.view : {}
        var names = Object.keys(views).sort()
        for (var i = 0; i < names.length; ++i) {
            var image = views[names[i]].image
            if (image && image.path && !gone(views[names[i]])) return names[i]
        }
        return ""
    }
    // A view or stream that ended keeps its node with the state "deleted".
    function gone(entry) { return String(entry.state || "") === "deleted" }
    function firstStream(desktop) {
        var streams = desktop && desktop.stream ? desktop.stream : {}
        var names = Object.keys(streams).sort()
        for (var i = 0; i < names.length; ++i)
            if (!gone(streams[names[i]])) return names[i]
        return ""
    }
    function truthy(value) { return value === true || value === 1 || String(value) === "true" || String(value) === "1" }
    function readDesktop() {
        var desktop = node.state("desktop")
        if (client) {
            viewId = firstView(desktop)
            var view = viewId !== "" ? desktop.view[viewId] : null
            desktopPath = view && view.image ? String(view.image.path || "") : ""
            viewing = view !== null && String(view.state || "") !== "stopped"
            controlling = view !== null && Number(view.control) === 1
            viewClipboard = view !== null && Number(view.clipboard) === 1
        } else {
            streamId = firstStream(desktop)
            var stream = streamId !== "" ? desktop.stream[streamId] : null
            var options = stream && stream.options ? stream.options : {}
            streamControl = truthy(options.control_keyboard) && truthy(options.control_mouse)
            streamClipboard = truthy(options.control_clipboard) || truthy(options.clipboard_accept)
        }
    }

    // What the status line says, in the user's words.
    function statusText() {
        if (linkDown) return qsTr("Connection lost, reconnecting...")
        if (!inSession) return qsTr("Connecting...")
        if (client) {
            if (controlling) return qsTr("Controlling")
            if (viewing && desktopPath !== "") return qsTr("Viewing")
            if (requested)
                return partner !== "" ? qsTr("Waiting for %1 to allow viewing").arg(partner)
                                      : qsTr("Waiting for the remote side to allow viewing")
            return partner !== "" ? qsTr("Connected to %1").arg(partner) : qsTr("Connected to the remote computer")
        }
        if (streamId !== "")
            return streamControl ? qsTr("Your supporter is controlling your screen")
                                 : qsTr("Your supporter is viewing your screen")
        return qsTr("Your supporter is connected")
    }

    // A plug-in's command; the call starts the plug-in when it is not
    // running yet. A refusal shows on the status line.
    property string refusal: ""
    function pluginCall(path, argument) {
        window.refusal = ""
        node.callHandler(path, argument, function () {}, function (e) {
            window.refusal = qsTr("That did not work: %1").arg(e && e.source !== undefined ? String(e.source) : String(e))
        }, true)
    }
    // The other computer's information, in a window of its own.
    property Component computerInfoComponent: Component { ComputerInfo {} }
    property var computerInfo: null
    function showComputerInfo() {
        if (!computerInfo) computerInfo = computerInfoComponent.createObject(null, {node: window.node})
        computerInfo.show()
        computerInfo.raise()
    }
    // The session's tunnels, in a window of their own.
    property Component tunnelsComponent: Component { Tunnels {} }
    property var tunnelsWindow: null
    function showTunnels() {
        if (!tunnelsWindow) tunnelsWindow = tunnelsComponent.createObject(null, {node: window.node})
        tunnelsWindow.show()
        tunnelsWindow.raise()
    }
    Component.onDestruction: {
        if (computerInfo) computerInfo.destroy()
        if (tunnelsWindow) tunnelsWindow.destroy()
    }
    function requestDesktop(control) {
        window.requested = true
        pluginCall("desktop.request", control ? {control: "true"} : {})
    }
    function requestControl() {
        if (viewing && viewId !== "") node.callHandler("desktop.view." + viewId + ".request_control")
        else requestDesktop(true)
    }
    function toggleClipboard() {
        if (client && viewId !== "")
            node.callHandler("desktop.view." + viewId + ".clipboard", viewClipboard ? "false" : "true")
    }
    function sendFiles() { pluginCall("filexfer.select") }
    // Ends the session; the main window then shows why.
    function endSession(reason) {
        endedHere = true
        node.stateSet("end_reason", reason || qsTr("The session has ended."))
        node.callHandler("stop")
    }

    function sendChat() {
        if (chatField.text === "") return
        node.callHandler("chat.send", chatField.text)
        chatField.text = ""
    }
    // A chat line's words as they were typed: the chat keeps line breaks as
    // "<br/>" and escapes the peer's markup, which is shown as text, never
    // as markup that could load or open anything.
    function typedText(line) {
        var text = String(line.text || "").replace(/<br\/>/g, "\n")
        if (String(line.remote) === "true")
            text = text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&")
        return text
    }
    function sideName(line) { return String(line.origin) === "desk" ? qsTr("Desk") : qsTr("Supporter") }
    function chatSender(line) { return String(line.remote) !== "true" ? qsTr("You") : sideName(line) }
    // The plug-ins' notices ("has requested desktop viewing.") follow
    // their side's name, this side's too, on one line under the time.
    function chatNotice(line) { return String(line.header) === "simple" || String(line.header) === "false" }
    function chatTime(line) {
        var seconds = Number(line.timestamp)
        return seconds > 0 ? Qt.formatTime(new Date(seconds * 1000), "hh:mm") : ""
    }

    title: (client ? qsTr("Quor Lumvar Client") : qsTr("Quor Lumvar Session")) + (code ? " " + code : "")
    width: client ? 1000 : 480
    height: client ? 700 : 440
    color: Style.background
    // Shown while the session is with its peer; the main window stands in
    // before and after.
    visible: inSession
    // Closing the window ends the session it shows.
    onClosing: if (inSession) endSession()

    Component.onCompleted: {
        node.notifyAdd("status", function (path, value) {
            window.status = value || ""
            if (window.status === "continue") window.inSession = true
            if (window.status === "disconnected" || window.status === "error" || window.status === "canceled")
                window.inSession = false
        })
        node.notifyAdd("session_params.code", function (path, value) { window.code = value || "" })
        node.notifyAdd("session_params.username", function (path, value) {
            if (window.client) window.partner = value ? String(value) : ""
        })
        node.notifyAdd("connection.status", function (path, value) { window.linkDown = value === "down" })
        // The relay no longer knows the session it would resume: retrying
        // cannot bring it back.
        node.notifyAdd("connection.channel_status", function (path, value) {
            if (value === "invalid_reconnect" && !window.endedHere)
                window.endSession(qsTr("This session is no longer available."))
        })
        // A change below these nodes names the child: the whole is read again.
        node.notifyAdd("chat.lines", function () {
            var lines = node.state("chat.lines")
            window.chatLines = Array.isArray(lines) ? lines : []
        })
        node.notifyAdd("desktop", function () { window.readDesktop() })
    }
    Timer {
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: window.inSession
        onTriggered: node.callHandler("timestamp", undefined, function (seconds) { window.timestamp = Number(seconds) || 0 })
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        // The joining side's toolbar.
        RowLayout {
            objectName: "toolbar"
            visible: window.client
            Button { objectName: "view"; text: qsTr("View"); enabled: !window.viewing; onClicked: window.requestDesktop(false) }
            Button {
                objectName: "control"
                text: qsTr("Control")
                enabled: !window.controlling
                onClicked: window.requestControl()
            }
            Button {
                objectName: "clipboard"
                text: window.viewClipboard ? qsTr("Stop clipboard") : qsTr("Clipboard")
                enabled: window.viewing
                onClicked: window.toggleClipboard()
            }
            Button {
                objectName: "actualSize"
                text: window.actualSize ? qsTr("Fit to window") : qsTr("Actual size")
                onClicked: window.actualSize = !window.actualSize
            }
            Button { objectName: "sendFiles"; text: qsTr("Send files"); onClicked: window.sendFiles() }
            Button { objectName: "chatToggle"; text: qsTr("Chat"); onClicked: window.chatShown = !window.chatShown }
            Button { objectName: "computerInfoButton"; text: qsTr("Computer info"); onClicked: window.showComputerInfo() }
            Button { objectName: "tunnelsButton"; text: qsTr("Tunnels"); onClicked: window.showTunnels() }
            Item { Layout.fillWidth: true }
            Button { objectName: "endSession"; text: qsTr("End session"); onClicked: window.endSession() }
        }
        // The audio call, the video and the recording, on both sides; each
        // goes under the one before where the window is narrow.
        Flow {
            id: sessionControls
            Layout.fillWidth: true
            spacing: 16
            CallControls { node: window.node }
            VideoControls {
                node: window.node
                messages: window.videoMessages
                width: Math.min(implicitWidth, sessionControls.width)
            }
            RecordingControls { node: window.node; width: Math.min(implicitWidth, sessionControls.width) }
        }
        // The sharing side's notice, up as long as a stream runs.
        Rectangle {
            objectName: "sharingNotice"
            visible: !window.client && window.streamId !== ""
            Layout.fillWidth: true
            implicitHeight: noticeRow.implicitHeight + 12
            color: "#c0392b"
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 6
                Label {
                    Layout.fillWidth: true
                    text: window.statusText()
                    textFormat: Text.PlainText
                    color: "#ffffff"
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "stopControl"
                    text: qsTr("Stop control")
                    visible: window.streamControl
                    onClicked: node.callHandler("desktop.stream." + window.streamId + ".control", "false")
                }
                Button {
                    objectName: "stopSharing"
                    text: qsTr("Stop sharing")
                    onClicked: node.callHandler("desktop.stream." + window.streamId + ".stop")
                }
            }
        }
        Label {
            objectName: "status"
            text: window.statusText()
            // It may carry the partner's name.
            textFormat: Text.PlainText
            color: Style.foreground
            font.pixelSize: 16
        }
        Label {
            objectName: "refusal"
            visible: text !== ""
            text: window.refusal
            textFormat: Text.PlainText
            color: Style.foreground
        }
        TransferList { objectName: "transfers"; transfers: window.transfers; Layout.fillWidth: true }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8

            // The peer's desktop, whole with its aspect kept; with control
            // the pointer and keys over it go to the peer.
            Loader {
                objectName: "desktopView"
                active: window.client
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: QuorVideoOutput {
                    id: video
                    objectName: "desktop"
                    path: window.desktopPath
                    fillMode: window.actualSize ? QuorVideoOutput.FillModeOneOnOne : QuorVideoOutput.FillModeFit
                    // Room for the scroll bars at actual size.
                    scrollSizes: Qt.size(12, 12)
                    focus: true
                    MouseArea {
                        objectName: "desktopInput"
                        anchors.fill: parent
                        enabled: window.controlling
                        acceptedButtons: Qt.AllButtons
                        hoverEnabled: true
                        function send(type, mouse, buttons) {
                            var p = video.mapPointToSource(Qt.point(mouse.x, mouse.y))
                            video.qt_mouseEvent(type, p.x, p.y, buttons)
                        }
                        // The buttons held after the event, as the view's
                        // owner takes them: a release names those still down.
                        onPressed: { video.forceActiveFocus(); send(QuorVideoOutput.Pressed, mouse, mouse.buttons) }
                        onReleased: send(QuorVideoOutput.Released, mouse, mouse.buttons)
                        onPositionChanged: send(QuorVideoOutput.PositionChanged, mouse, mouse.buttons)
                        onWheel: {
                            var p = video.mapPointToSource(Qt.point(wheel.x, wheel.y))
                            video.qt_mouseEvent(QuorVideoOutput.Wheel, p.x, p.y, wheel.angleDelta.y)
                        }
                    }
                    // At actual size the view scrolls by its bars: the
                    // frame's pixels past the visible part.
                    ViewScrollBar { objectName: "scrollVertical"; view: video; orientation: Qt.Vertical }
                    ViewScrollBar { objectName: "scrollHorizontal"; view: video; orientation: Qt.Horizontal }
                }
            }

            ColumnLayout {
                Layout.fillHeight: true
                Layout.fillWidth: !window.client
                Layout.preferredWidth: 300
                visible: window.chatShown || !window.client
                Label { objectName: "code"; text: window.code; color: Style.foreground; font.pixelSize: 20 }
                Label {
                    objectName: "timestamp"
                    color: Style.foreground
                    text: {
                        var s = window.timestamp
                        var two = function (n) { return (n < 10 ? "0" : "") + n }
                        return Math.floor(s / 3600) + ":" + two(Math.floor(s / 60) % 60) + ":" + two(s % 60)
                    }
                }
                ListView {
                    objectName: "chat"
                    // Lines scrolled away are not read out as shown.
                    Accessible.role: Accessible.List
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: window.chatLines
                    // The newest line stays in sight, as in any chat.
                    onCountChanged: Qt.callLater(positionViewAtEnd)
                    delegate: Column {
                        objectName: "chatLine"
                        width: ListView.view.width
                        property bool notice: window.chatNotice(modelData)
                        property string sender: window.chatSender(modelData)
                        property string words: notice ? window.sideName(modelData) + " " + window.typedText(modelData)
                                                      : window.typedText(modelData)
                        Label {
                            objectName: "chatSender"
                            text: parent.notice ? window.chatTime(modelData)
                                                : parent.sender + "  " + window.chatTime(modelData)
                            textFormat: Text.PlainText
                            color: Style.foreground
                            font.bold: true
                        }
                        Label {
                            objectName: "chatText"
                            width: parent.width
                            text: parent.words
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Style.foreground
                            font.italic: parent.notice
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: chatField
                        objectName: "chatField"
                        Layout.fillWidth: true
                        // The desk's window opens ready for its user to type;
                        // the joining side's keys go to the view first.
                        focus: !window.client
                        onAccepted: window.sendChat()
                    }
                    Button { objectName: "chatSend"; text: qsTr("Send"); onClicked: window.sendChat() }
                }
                Button {
                    objectName: "deskSendFiles"
                    visible: !window.client
                    text: qsTr("Send files")
                    onClicked: window.sendFiles()
                }
                Button {
                    objectName: "stop"
                    visible: !window.client
                    text: qsTr("End session")
                    onClicked: window.endSession()
                }
            }
        }
    }
    // The toolbar's keys: none of a text field's, nor keys a remote
    // desktop commonly takes.
    Shortcut { sequence: "Ctrl+Alt+V"; enabled: window.client; onActivated: window.requestDesktop(false) }
    Shortcut { sequence: "Ctrl+Alt+O"; enabled: window.client; onActivated: window.requestControl() }
    Shortcut { sequence: "Ctrl+Alt+B"; enabled: window.client; onActivated: window.toggleClipboard() }
    Shortcut { sequence: "Ctrl+Alt+S"; enabled: window.client; onActivated: window.actualSize = !window.actualSize }
    Shortcut { sequence: "Ctrl+Alt+F"; onActivated: window.sendFiles() }
    Shortcut { sequence: "Ctrl+Alt+H"; onActivated: window.chatShown = !window.chatShown }
    Shortcut { sequence: "Ctrl+Alt+E"; onActivated: window.endSession() }
    Shortcut { sequence: "Ctrl+I"; enabled: window.client; onActivated: window.showComputerInfo() }
    Shortcut { sequence: "Ctrl+T"; enabled: window.client; onActivated: window.showTunnels() }
}
