import mitt from 'mitt'

// Application-wide events: "noLogin" when an answer says the session is gone.
export default mitt()
