// One flag for the whole page: while a placement mode is on, cottages ignore clicks and hover so
// that a click places instead of selecting.
export const placementFlag = { active: false };
