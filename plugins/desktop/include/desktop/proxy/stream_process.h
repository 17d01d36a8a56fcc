#pragma once

namespace vskr::proxy {

// The stream proxy process, from its own command line:
//   -ipc <name>               run the encoder for the plug-in listening on
//                             <name>; 0 when the link has ended
//   -check-permissions        the packed permission state
//   -request-permissions [n]  ask for the permissions (all three, or those
//                             packed in n; none when n does not unpack); 0
// and otherwise 541 after "no remote target specified". Options are found
// anywhere in the list, in this order of precedence.
int stream_process_main();

}  // namespace vskr::proxy
