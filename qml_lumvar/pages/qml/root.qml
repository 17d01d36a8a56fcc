import QtQuick 2.15

// The page that stays loaded, unseen, for the whole run: the other pages'
// common parent in the program's page tree.
Item {
    objectName: "root"
    visible: false
}
