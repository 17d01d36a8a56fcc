import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "tunnel_words.js" as Words

// The session's tunnels: a port of the other computer reached through a
// port of this one. Add asks for a new one, each running tunnel shows with
// its connections, and the saved tunnels start with one click.
Window {
    id: tunnels
    // An address, not a word: it is never translated.
    readonly property string defaultAddress: "localhost"
    objectName: "tunnels"
    title: qsTr("Port forwarding")
    width: 560
    height: 440
    property var node
    property var forwarding: ({})
    property var saved: ({})

    readonly property var rules: forwarding.rules || ({})
    readonly property var connections: forwarding.cn || ({})

    function refresh() { forwarding = node.state("port_forward") || {} }
    function call(name, argument, done) {
        node.callHandler("port_forward." + name, argument, done || function () {}, function () {})
    }
    function add() {
        var remotePort = parseInt(remotePortField.text, 10)
        var localPort = localPortField.text === "" ? 0 : parseInt(localPortField.text, 10)
        if (!(remotePort > 0)) return
        call("start", {remote: {addr: remoteAddrField.text || "localhost", port: remotePort},
                       local: {port: localPort >= 0 ? localPort : 0}})
    }
    function start(rule) { call("start", rule) }
    function remove(name) { call("stop", name) }
    function closeConnection(name) { call("stop", name) }
    function loadSaved() { call("list", {}, function (list) { tunnels.saved = list || {} }) }
    // The connections of a rule: those that carry its hash.
    function connectionsOf(rule) {
        var names = Object.keys(connections).sort()
        var out = []
        for (var i = 0; i < names.length; ++i)
            if (rule.hash && connections[names[i]].hash === rule.hash) out.push(names[i])
        return out
    }

    Component.onCompleted: {
        refresh()
        loadSaved()
        node.notifyAdd("port_forward", function () { Qt.callLater(tunnels.refresh) })
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        RowLayout {
            Label { text: qsTr("Address on the other computer") }
            TextField { id: remoteAddrField; objectName: "remoteAddress"; text: tunnels.defaultAddress; selectByMouse: true }
            Label { text: qsTr("Port") }
            TextField {
                id: remotePortField
                objectName: "remotePort"
                validator: IntValidator { bottom: 1; top: 65535 }
                selectByMouse: true
            }
        }
        RowLayout {
            Label { text: qsTr("Port on this computer (0 = any free port)") }
            TextField {
                id: localPortField
                objectName: "localPort"
                text: "0"
                validator: IntValidator { bottom: 0; top: 65535 }
                selectByMouse: true
            }
            Button { objectName: "addTunnel"; text: qsTr("Add"); onClicked: tunnels.add() }
        }
        Label { text: qsTr("Running tunnels") }
        Repeater {
            model: Object.keys(tunnels.rules).sort()
            delegate: ColumnLayout {
                objectName: "tunnelRow"
                property string name: modelData
                property var rule: tunnels.rules[modelData] || ({})
                RowLayout {
                    Label {
                        objectName: "tunnelText"
                        text: Words.ruleText(rule)
                        textFormat: Text.PlainText
                    }
                    Button { objectName: "removeTunnel"; text: qsTr("Remove"); onClicked: tunnels.remove(name) }
                }
                Repeater {
                    model: tunnels.connectionsOf(rule)
                    delegate: RowLayout {
                        objectName: "connectionRow"
                        property string name: modelData
                        Label {
                            objectName: "connectionText"
                            text: Words.connectionText(tunnels.connections[modelData] || {})
                            textFormat: Text.PlainText
                        }
                        Button {
                            objectName: "closeConnection"
                            text: qsTr("Close")
                            onClicked: tunnels.closeConnection(name)
                        }
                    }
                }
            }
        }
        Label { text: qsTr("Saved tunnels") }
        Repeater {
            model: Object.keys(tunnels.saved).sort()
            delegate: Button {
                objectName: "savedTunnel"
                property string name: modelData
                text: Words.savedText(modelData, tunnels.saved[modelData] || {})
                onClicked: tunnels.start(tunnels.saved[modelData])
            }
        }
        Item { Layout.fillHeight: true }
    }
    Shortcut { sequence: "Ctrl+Return"; onActivated: tunnels.add() }
    Shortcut { sequence: "Ctrl+Shift+R"; onActivated: if (Object.keys(tunnels.rules).length)
                                                          tunnels.remove(Object.keys(tunnels.rules).sort()[0]) }
    Shortcut { sequence: "Ctrl+Shift+L"; onActivated: tunnels.loadSaved() }
    Shortcut {
        sequence: "Ctrl+Shift+C"
        onActivated: {
            var names = Object.keys(tunnels.connections).sort()
            if (names.length) tunnels.closeConnection(names[0])
        }
    }
    Shortcut { sequence: "Escape"; onActivated: tunnels.close() }
}
