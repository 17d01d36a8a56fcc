import QtQuick 2.15

// Serves "message.async" on the node of a state element: every message
// gets a window of its own and answers {"action"} of the button pressed.
QtObject {
    id: messages
    property var node
    // The open boxes; held here, as a window without a parent would
    // otherwise go with the next garbage collection.
    property var open: []
    property Component box: Component { MessageBox {} }

    function show(message, reply) {
        var window = box.createObject(null, {message: message})
        open.push(window)
        window.answered.connect(function (action) {
            reply.set({action: action})
            open.splice(open.indexOf(window), 1)
            window.destroy()
        })
    }
    Component.onCompleted: node.handlerAdd("message.async", show)
}
