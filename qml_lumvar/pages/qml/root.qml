import QtQuick 2.15
import QuorLumvar 1.0
import "common"

// The page that stays loaded, unseen, for the whole run: the other pages'
// common parent in the program's page tree. It answers the messages sent
// to the root node, those of no session.
Item {
    objectName: "root"
    visible: false
    QuorState { id: node }
    Messages { node: node }
}
