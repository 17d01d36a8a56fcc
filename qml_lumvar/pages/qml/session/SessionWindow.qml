import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The session's window: its status, its code, how long it has run, the
// chat and the stop; on the joining side also the peer's desktop, once
// the session shows one.
Window {
    id: window
    objectName: "sessionWindow"
    property var node
    // The joining side's sessions are "ss.<n>_c".
    readonly property bool client: /_c\.?$/.test(String(rootPath))
    property string status: ""
    property string code: ""
    property int timestamp: 0
    property var chatLines: []
    property string desktopPath: ""

    // The first view of the session's desktop: its frame's name.
    function firstView(desktop) {
        var views = desktop && desktop.view ? desktop.view : {}
        var names = Object.keys(views).sort()
        for (var i = 0; i < names.length; ++i) {
            var image = views[names[i]].image
            if (image && image.path) return String(image.path)
        }
        return ""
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
    function chatSender(line) {
        if (String(line.remote) !== "true") return qsTr("You")
        return String(line.origin) === "desk" ? qsTr("Desk") : qsTr("Supporter")
    }
    function chatTime(line) {
        var seconds = Number(line.timestamp)
        return seconds > 0 ? Qt.formatTime(new Date(seconds * 1000), "hh:mm") : ""
    }

    title: (client ? qsTr("Quor Lumvar Client") : qsTr("Quor Lumvar Session")) + (code ? " " + code : "")
    width: client ? 960 : 480
    height: client ? 640 : 420
    color: Style.background
    visible: true
    // Closing the window ends the session it shows.
    onClosing: node.callHandler("stop")

    Component.onCompleted: {
        node.notifyAdd("status", function (path, value) { window.status = value || "" })
        node.notifyAdd("session_params.code", function (path, value) { window.code = value || "" })
        // A change below these nodes names the child: the whole is read again.
        node.notifyAdd("chat.lines", function () {
            var lines = node.state("chat.lines")
            window.chatLines = Array.isArray(lines) ? lines : []
        })
        if (client) node.notifyAdd("desktop", function () { window.desktopPath = window.firstView(node.state("desktop")) })
    }
    Timer {
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: window.visible
        onTriggered: node.callHandler("timestamp", undefined, function (seconds) { window.timestamp = Number(seconds) || 0 })
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        Loader {
            objectName: "desktopView"
            active: window.client
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: QuorVideoOutput {
                objectName: "desktop"
                path: window.desktopPath
            }
        }

        ColumnLayout {
            Layout.fillHeight: true
            Layout.fillWidth: !window.client
            Layout.preferredWidth: 300
            Text { objectName: "status"; text: window.status; color: Style.foreground; font.pixelSize: 16 }
            Text { objectName: "code"; text: window.code; color: Style.foreground; font.pixelSize: 24 }
            Text {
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
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: window.chatLines
                delegate: Column {
                    objectName: "chatLine"
                    width: ListView.view.width
                    property string sender: window.chatSender(modelData)
                    property string words: window.typedText(modelData)
                    Text {
                        objectName: "chatSender"
                        text: parent.sender + "  " + window.chatTime(modelData)
                        textFormat: Text.PlainText
                        color: Style.foreground
                        font.bold: true
                    }
                    Text {
                        objectName: "chatText"
                        width: parent.width
                        text: parent.words
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Style.foreground
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                TextField { id: chatField; objectName: "chatField"; Layout.fillWidth: true; onAccepted: window.sendChat() }
                Button { objectName: "chatSend"; text: qsTr("Send"); onClicked: window.sendChat() }
            }
            Button { objectName: "stop"; text: qsTr("Stop"); onClicked: node.callHandler("stop") }
        }
    }
}
