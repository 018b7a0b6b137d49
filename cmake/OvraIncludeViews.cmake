# Include views: a directory in the build tree per include root that holds
# symbolic links to the folders one target may include from, so that an
# include names its folder ("common/stop_signal.h") and an include of a
# folder that is not linked there does not compile.
#
# ovra_include_view(<out-var> <view-name> <link>=<folder>...): makes
# <build>/include_views/<view-name>/<link> point at <folder> for each pair
# (a link may hold a slash: "net/platform") and sets <out-var> to the view.
function(ovra_include_view out name)
  set(view ${CMAKE_BINARY_DIR}/include_views/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} link)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${pair}" ${after} -1 folder)
    get_filename_component(parent ${view}/${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${folder} ${view}/${link} SYMBOLIC)
  endforeach()
  set(${out} ${view} PARENT_SCOPE)
endfunction()
