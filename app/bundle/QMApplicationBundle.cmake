# Lays out Quillmark.app from the programs as built and seals it.
#
# cmake -DINPUTS=<file of set() commands> -P QMApplicationBundle.cmake
#
# INPUTS sets QM_BUNDLE (the folder to make), QM_APP_PROGRAM, QM_INFO_PLIST,
# QM_APP_JOB, QM_HEALTH_JOB, QM_ICONS, QM_MANIFEST_TOOL, QM_ANCHOR_FOLDER,
# QM_OPENSSL, QM_PLIST_TEMPLATE, QM_VERSION, QM_BUILD and, for each
# companion built in this tree, its path: QM_UIAGENT_BUNDLE,
# QM_SCANNER_PROGRAM, QM_HEALTH_PROGRAM, QM_UNINSTALLER_PROGRAM,
# QM_LOG_COLLECTOR_PROGRAM, QM_AUTH_PLUGIN_BUNDLE, QM_AUTH_MODULE,
# QM_AGENT_PROGRAM. A companion left empty is left out of the bundle.
include(${INPUTS})

set(contents "${QM_BUNDLE}/Contents")
set(resources "${contents}/Resources")
file(REMOVE_RECURSE "${QM_BUNDLE}")
file(MAKE_DIRECTORY "${contents}/MacOS" "${resources}")

set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(place source destination permissions)
  get_filename_component(folder "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${destination}")
  file(CHMOD "${destination}" PERMISSIONS ${${permissions}})
endfunction()

# An Info.plist of a bundle this script makes itself.
function(info_plist destination identifier executable name type)
  set(QM_BUNDLE_IDENTIFIER "${identifier}")
  set(QM_BUNDLE_EXECUTABLE "${executable}")
  set(QM_BUNDLE_NAME "${name}")
  set(QM_BUNDLE_PACKAGE_TYPE "${type}")
  set(QM_BUNDLE_VERSION "${QM_VERSION}")
  set(QM_BUNDLE_BUILD "${QM_BUILD}")
  configure_file("${QM_PLIST_TEMPLATE}" "${destination}" @ONLY)
  file(CHMOD "${destination}" PERMISSIONS ${readable})
endfunction()

place("${QM_APP_PROGRAM}" "${contents}/MacOS/Quillmark" executable)
place("${QM_INFO_PLIST}" "${contents}/Info.plist" readable)
place("${QM_ICONS}/StatusBar-icon-black.png" "${resources}/StatusBar-icon-black.png" readable)
place("${QM_ICONS}/AppIcon.png" "${resources}/AppIcon.png" readable)
place("${QM_APP_JOB}" "${resources}/com.quillmark.app.plist" readable)

if(QM_UIAGENT_BUNDLE AND EXISTS "${QM_UIAGENT_BUNDLE}")
  file(COPY "${QM_UIAGENT_BUNDLE}" DESTINATION "${resources}")
endif()
if(QM_SCANNER_PROGRAM)
  set(scanner "${resources}/Quillmark Baseline Scanner.app/Contents")
  place("${QM_SCANNER_PROGRAM}" "${scanner}/MacOS/Quillmark Baseline Scanner" executable)
  info_plist("${scanner}/Info.plist" "com.quillmark.app.baseline-scanner" "Quillmark Baseline Scanner"
             "Quillmark Baseline Scanner" APPL)
endif()
if(QM_HEALTH_PROGRAM)
  place("${QM_HEALTH_PROGRAM}" "${resources}/Quillmark Health Service" executable)
  place("${QM_HEALTH_JOB}" "${resources}/com.quillmark.app.HealthService.plist" readable)
endif()
if(QM_UNINSTALLER_PROGRAM)
  place("${QM_UNINSTALLER_PROGRAM}" "${resources}/QuillmarkUninstaller" executable)
endif()
if(QM_LOG_COLLECTOR_PROGRAM)
  place("${QM_LOG_COLLECTOR_PROGRAM}" "${resources}/QuillmarkLogCollector" executable)
endif()
if(QM_AUTH_PLUGIN_BUNDLE AND EXISTS "${QM_AUTH_PLUGIN_BUNDLE}")
  file(COPY "${QM_AUTH_PLUGIN_BUNDLE}" DESTINATION "${resources}")
endif()
if(QM_AUTH_MODULE)
  place("${QM_AUTH_MODULE}" "${resources}/QuillmarkAuthModule.dylib" readable)
endif()
if(QM_AGENT_PROGRAM)
  set(agent "${contents}/Library/SystemExtensions/com.quillmark.app.agent.systemextension/Contents")
  place("${QM_AGENT_PROGRAM}" "${agent}/MacOS/com.quillmark.app.agent" executable)
  info_plist("${agent}/Info.plist" "com.quillmark.app.agent" "com.quillmark.app.agent" "Quillmark Agent" SYSX)
endif()

# The development anchor: made once per build folder, never kept in the
# tree. A root authority and a code-signing certificate under it; the key
# stays in the build folder.
set(anchor "${QM_ANCHOR_FOLDER}/development-anchor.pem")
set(signerKey "${QM_ANCHOR_FOLDER}/signing-key.pem")
set(signerChain "${QM_ANCHOR_FOLDER}/signing-chain.pem")
if(NOT EXISTS "${signerChain}")
  file(MAKE_DIRECTORY "${QM_ANCHOR_FOLDER}")
  file(CHMOD "${QM_ANCHOR_FOLDER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(work "${QM_ANCHOR_FOLDER}/work")
  file(MAKE_DIRECTORY "${work}")
  file(WRITE "${work}/leaf.ext" "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
  foreach(step
      "req;-x509;-newkey;ec;-pkeyopt;ec_paramgen_curve:prime256v1;-nodes;-keyout;${work}/anchor-key.pem;-out;${anchor};-days;3650;-subj;/CN=Quillmark Development Anchor;-addext;basicConstraints=critical,CA:TRUE;-addext;keyUsage=critical,keyCertSign,cRLSign"
      "req;-newkey;ec;-pkeyopt;ec_paramgen_curve:prime256v1;-nodes;-keyout;${signerKey};-out;${work}/leaf.csr;-subj;/CN=Quillmark Development Signing/OU=QMDEVELOPMENT"
      "x509;-req;-in;${work}/leaf.csr;-CA;${anchor};-CAkey;${work}/anchor-key.pem;-CAcreateserial;-out;${work}/leaf.pem;-days;3650;-extfile;${work}/leaf.ext")
    execute_process(COMMAND "${QM_OPENSSL}" ${step} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
    if(failed)
      file(REMOVE_RECURSE "${QM_ANCHOR_FOLDER}")
      message(FATAL_ERROR "cannot make the development anchor: ${why}")
    endif()
  endforeach()
  file(READ "${work}/leaf.pem" leaf)
  file(WRITE "${signerChain}" "${leaf}")
  # Only the anchor's certificate is kept; its key signs nothing more.
  file(REMOVE_RECURSE "${work}")
endif()

execute_process(COMMAND "${QM_MANIFEST_TOOL}" "${QM_BUNDLE}" "${signerKey}" "${signerChain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot seal ${QM_BUNDLE}")
endif()
